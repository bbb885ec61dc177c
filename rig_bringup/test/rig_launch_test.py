#!/usr/bin/python3
"""rig_launch (roslaunch with an exit status that tells) on small launch files of the rig's own
programs, with a master of its own on 127.0.0.1: a node that refuses its configuration while the
others still start ends the launch in order with status 1, naming it; a node killed by a signal
leaves the rig running (a camera can be started again by hand) unless it is required."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from loopback_ports import free_settled_port  # noqa: E402  (on PYTHONPATH)
from run_rig import devel_environment, read  # noqa: E402

RIG_LAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "rig_launch.py")
DEADLINE = 120  # seconds for each event awaited

# health_scribe runs until its SIGINT and needs nothing but the master.
SCRIBE = '<node name="%s" pkg="health_scribe" type="health_scribe" output="screen" %s/>'
REFUSING = ('<node name="rigwarden" pkg="rigwarden" type="rigwarden" output="screen">'
            '<param name="boardctl_port" value="0"/><param name="mcs_ip" value="127.0.0.1"/></node>')


class RigLaunchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig_launch.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.env = devel_environment(os.environ["DEVEL"])
        self.env.update({"ROS_IP": "127.0.0.1", "ROS_HOME": os.path.join(self.dir, "ros"),
                         "ROS_LOG_DIR": os.path.join(self.dir, "log")})
        self.env.pop("ROS_HOSTNAME", None)

    def launch(self, nodes):
        port = free_settled_port()  # the master's
        self.env["ROS_MASTER_URI"] = "http://127.0.0.1:%d" % port
        path = os.path.join(self.dir, "rig.launch")
        with open(path, "w") as f:
            f.write("<launch>\n  %s\n</launch>\n" % "\n  ".join(nodes))
        self.out = os.path.join(self.dir, "out")
        with open(self.out, "wb") as out:
            proc = subprocess.Popen([RIG_LAUNCH, "-p", str(port), path], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and (os.killpg(proc.pid, signal.SIGKILL), proc.wait()))
        return proc

    def wait_for(self, text):
        self.assertTrue(node_probe.wait_until(lambda: text in read(self.out), DEADLINE),
                        "no %r\n%s" % (text, read(self.out)[-4000:]))

    def test_a_refused_configuration_ends_the_launch_naming_the_node(self):
        # rigwarden first: it refuses while roslaunch still starts the others.
        proc = self.launch([REFUSING] + [SCRIBE % ("scribe%d" % i, "") for i in range(4)])
        self.assertEqual(proc.wait(timeout=DEADLINE), 1, read(self.out)[-4000:])
        out = read(self.out)
        self.assertIn("parameter /rigwarden/boardctl_port must be a port", out)
        self.assertIn("rig_launch: the rig was stopped because rigwarden ended with status 1", out)
        self.assertNotIn("cannot add process", out)  # every node was started, then stopped in order
        for i in range(4):
            self.assertIn("[scribe%d-" % i, out)

    def test_a_node_ended_by_a_signal(self):
        for required, status, words in (("", 0, None),
                                        ('required="true"', 1,
                                         "the rig was stopped because victim, which the rig cannot run without, "
                                         "ended by signal 9")):
            with self.subTest(required=required):
                proc = self.launch([SCRIBE % ("victim", required), SCRIBE % ("other", "")])
                self.wait_for("process[other-")
                self.wait_for("process[victim-")
                pid = int(read(self.out).split("process[victim-", 1)[1].split("pid [", 1)[1].split("]", 1)[0])
                os.kill(pid, signal.SIGKILL)
                self.wait_for("[victim-2] process has died")
                if not required:
                    # The rig runs on until its stop.
                    os.killpg(proc.pid, signal.SIGINT)
                self.assertEqual(proc.wait(timeout=DEADLINE), status, read(self.out)[-4000:])
                if words:
                    self.assertIn(words, read(self.out))
                else:
                    self.assertNotIn("rig_launch:", read(self.out))


if __name__ == "__main__":
    unittest.main()
