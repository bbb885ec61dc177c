#!/usr/bin/python3
"""The simulated rig started with roslaunch (sim.launch) on 127.0.0.1 and stopped with SIGINT.

Images flow on /cam00/image_raw, the recorder writes a bag, the serial loggers read the board
simulator's pseudo-terminals through their links; at the stop every node exits 0, rigwarden
only after every other node has ended (it stops the board: the simulator's last command frame is
the board stop) and the simulator after rigwarden.
"""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xmlrpc.client

from ros_graph import free_loopback_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from run_rig import devel_environment, remove_queues  # noqa: E402  the main job's own helpers

LAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RIG = ["inertia_tap", "shutter_clock", "pulse_scribe", "boardlink", "readiness_desk", "health_scribe", "fixport",
       "wireport", "cam00", "cam01", "cam02", "cam03", "ledgerkeep", "lidar"]


def wait_until(what, timeout):
    return node_probe.wait_until(what, timeout, 0.2)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


class SimLaunchTest(unittest.TestCase):
    def setUp(self):
        remove_queues()
        self.dir = tempfile.mkdtemp(prefix="sim_launch.")
        self.run_dir = os.path.join(self.dir, "run")
        self.log_dir = os.path.join(self.dir, "ros", "log")
        os.makedirs(self.log_dir)
        self.launch = None

    def tearDown(self):
        if self.launch and self.launch.poll() is None:
            self.launch.send_signal(signal.SIGINT)  # roslaunch stops its nodes; never killed first
            try:
                self.launch.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.launch.kill()
                self.launch.wait()
        remove_queues()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        master_port = free_loopback_port()
        udp = lambda: free_loopback_port(socket.SOCK_DGRAM)  # noqa: E731
        pulses = [udp() for _ in range(4)]
        camera_config = os.path.join(self.dir, "cameras.cfg")
        with open(camera_config, "w") as f:
            for i, port in enumerate(pulses):
                f.write("camera SIMCAM%d pulse_port=%d delay_ms=40\n" % (i, port))
        env = devel_environment(os.environ["DEVEL"])
        env.update({"ROS_MASTER_URI": "http://127.0.0.1:%d" % master_port, "ROS_IP": "127.0.0.1",
                    "ROS_HOME": os.path.join(self.dir, "ros"), "ROS_LOG_DIR": self.log_dir})
        for name in ("ROS_HOSTNAME", "ROS_NAMESPACE"):
            env.pop(name, None)
        args = {"run_dir": self.run_dir, "camera_config": camera_config,
                "camera_pulse_ports": ",".join(map(str, pulses)), "command_port": free_loopback_port(),
                "sync_port": udp(), "imu_port": udp(), "trigger_port": udp(), "boardctl": os.environ["BOARDCTL"],
                "camera_width": 160, "camera_height": 120, "lidar_rate": 1, "imu_rate": 100}
        self.out = os.path.join(self.dir, "roslaunch.out")
        with open(self.out, "wb") as out:
            self.launch = subprocess.Popen(
                ["roslaunch", "-p", str(master_port), "--sigint-timeout", "60", os.path.join(LAUNCH, "sim.launch")] +
                ["%s:=%s" % kv for kv in args.items()], env=env, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT)
        for key in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOME", "ROS_LOG_DIR"):
            os.environ[key] = env[key]
        master = xmlrpc.client.ServerProxy(env["ROS_MASTER_URI"])

        def master_up():
            try:
                return master.getPid("/sim_launch_test")[0] == 1
            except (OSError, xmlrpc.client.Error):
                return self.launch.poll() is not None
        self.assertTrue(wait_until(master_up, 60), read(self.out))
        self.assertIsNone(self.launch.poll(), read(self.out))

    def test_rig_records_and_stops_rigwarden_last(self):
        self.start()
        import rospy
        from sensor_msgs.msg import Image

        images = []
        rospy.init_node("sim_launch_test", disable_signals=True)
        sub = rospy.Subscriber("/cam00/image_raw", Image, images.append, queue_size=10)
        self.assertTrue(wait_until(lambda: images, 120), "no image on /cam00/image_raw:\n" + read(self.out))
        self.assertEqual((images[0].header.frame_id, images[0].width, images[0].height), ("cam00", 160, 120))
        sub.unregister()
        bags = wait_until(lambda: glob.glob(os.path.join(self.run_dir, "data", "*", "camera", "*.bag")), 120)
        self.assertTrue(bags, "the recorder wrote no camera bag:\n" + read(self.out))
        rospy.signal_shutdown("rig seen")

        self.launch.send_signal(signal.SIGINT)
        self.assertEqual(self.launch.wait(timeout=180), 0, read(self.out))
        out = read(self.out)

        # roslaunch's own log: how each node ended, in the order it saw them end.
        logs = glob.glob(os.path.join(self.log_dir, "*", "roslaunch-*.log"))
        log = "".join(read(p) for p in {os.path.realpath(p) for p in logs})  # latest/ is a link to the run's
        ended = re.findall(r"process\[([a-z_0-9]+)-\d+\]: SIGINT killed with return value (-?\d+)", log)
        order = [name for name, _ in ended if name not in ("rosout", "master")]
        self.assertEqual(sorted(order), sorted(RIG + ["rigwarden", "board_sim"]), log)
        self.assertEqual([(n, c) for n, c in ended if c != "0"], [], "nodes that did not exit 0")
        # roslaunch notes the ends by polling, so two ends close together may be logged either way:
        # the order of the last two is the gates' (each passes SIGINT on once the nodes before it ended).
        self.assertEqual(sorted(order[-2:]), ["board_sim", "rigwarden"], order)
        self.assertNotIn("escalating", log)

        # rigwarden got SIGINT once the others had ended, and stopped the board.
        gate = out.find("node_gate: every node that stops before rigwarden has ended; SIGINT to rigwarden")
        self.assertGreaterEqual(gate, 0, out)
        self.assertGreater(out.find(" stop mcs successfully", gate), gate, out)
        sim_out = read(glob.glob(os.path.join(self.log_dir, "*", "board_sim-*-stdout.log"))[0])
        frames = re.findall(r"board_sim: frame #\d+ .* (\w+), crc ok", sim_out)
        self.assertEqual(frames[-1:], ["MCS_STOP"], sim_out)
        self.assertIn("node_gate: every node that stops before board_sim has ended", sim_out)
        self.assertRegex(sim_out, r"board_sim: gps sentences=[1-9]\d* dropped=")

        # Both serial loggers read the simulator's terminals through the links.
        gps = glob.glob(os.path.join(self.run_dir, "data", "*", "gps", "*.log"))
        self.assertTrue(gps and "$GPRMC," in read(gps[0]), gps)
        wire = glob.glob(os.path.join(self.run_dir, "wireport_*.log"))
        self.assertTrue(wire and "$MCSST," in read(wire[0]), wire)


if __name__ == "__main__":
    unittest.main()
