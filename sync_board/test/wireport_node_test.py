#!/usr/bin/python3
"""wireport as a node: board serial text logged with clock-time prefixes, home directory, stop."""
import errno
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from node_probe import PtyPort, catches_signal, cpu_seconds, wait_until
from ros_graph import RosGraph

WIREPORT = os.environ["WIREPORT"]
PREFIX = re.compile(rb"\[(\d+\.\d{3})\] ")


class WireportNodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graph = RosGraph()

    @classmethod
    def tearDownClass(cls):
        cls.graph.close()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)
        self.port = PtyPort()
        self.addCleanup(self.port.close)

    def start(self, name, *params, env_prefix=()):
        argv = list(env_prefix) + [WIREPORT, "__name:=" + name] + list(params)
        return self.graph.start(argv, {"HOME": self.home})

    def exit_status(self, node, timeout=60):
        node.wait(timeout)
        return node.returncode

    def only_log(self, folder, name):
        (log,) = os.listdir(folder)
        self.assertRegex(log, r"^%s_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.log$" % name)
        return os.path.join(folder, log)

    def wait_reading(self, log):
        """Returns the log's length once the node reads the port: probes are written until one is logged.

        The node empties the port's input once, when it sets the port up; a probe written before
        that is lost, so another follows. Nothing after the probe that was logged can be lost."""
        self.assertTrue(wait_until(self.port.set_up_by_node, 60))
        for k in range(30):
            probe = b"probe-%d\n" % k
            self.assertTrue(self.port.write(probe))
            if wait_until(lambda: probe in read(log), 2):
                return len(read(log))
        self.fail("the node never logged a probe")

    def test_logs_each_chunk_behind_the_clock_time(self):
        node = self.start("wireport_a", "_work_dir:=~", "_serial_path:=" + self.port.path)
        self.assertTrue(wait_until(lambda: len(os.listdir(self.home)) == 1, 60), self.graph.output(node))
        log = self.only_log(self.home, "wireport_a")
        out = self.graph.output(node)
        self.assertTrue(out.startswith("work_dir     = ~\nserial_path  = %s\n" % self.port.path), out)
        start = self.wait_reading(log)

        before = time.time()
        chunks = [b"$MCSST,2300,1234.500000,board=1,imu=0,cam=0\r\n", b"half a", b" line\r\n",
                  b"abc\x00def", b"\x00hidden", b"tail\r\n"]
        shown = [b"$MCSST,2300,1234.500000,board=1,imu=0,cam=0\r\n", b"half a", b" line\r\n", b"abc", b"", b"tail\r\n"]
        for i, chunk in enumerate(chunks):
            self.assertTrue(self.port.write(chunk))
            self.assertTrue(wait_until(lambda: read(log)[start:].count(b"] ") == i + 1, 60), read(log)[start:])
        after = time.time()
        logged = read(log)[start:]
        parts = PREFIX.split(logged)
        self.assertEqual(parts[0], b"")
        times = [float(t) for t in parts[1::2]]
        self.assertEqual(parts[2::2], shown)
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[0], before - 0.001)
        self.assertLessEqual(times[-1], after + 0.001)

        # Text of several read buffers: every byte arrives once, in order, between prefixes.
        text = b"".join(b"%05d,0123456789abcdef\r\n" % i for i in range(600))
        start = len(read(log))
        self.assertTrue(self.port.write(text))
        self.assertTrue(wait_until(lambda: PREFIX.sub(b"", read(log)[start:]) == text, 60))

        # Quiet line: the node sleeps instead of polling the port without pause.
        cpu = cpu_seconds(node.pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(node.pid) - cpu, 0.5, "processor seconds used in 3 s of silence")

        node.send_signal(signal.SIGINT)
        self.assertEqual(self.exit_status(node), 0, self.graph.output(node))
        self.assertEqual(self.graph.output(node), out)  # nothing printed while logging

    def test_home_directory_without_home_is_an_error(self):
        for params in (["_work_dir:=~"], ["_work_dir:="], []):
            with self.subTest(params=params):
                node = self.start("wireport_b", "_serial_path:=" + self.port.path, *params,
                                  env_prefix=["env", "-u", "HOME"])
                self.assertEqual(self.exit_status(node), 1)
                self.assertIn("HOME is not set", self.graph.output(node))
                self.assertFalse(self.port.set_up_by_node())
        self.assertEqual(os.listdir(self.home), [])

    def test_a_parameter_of_the_wrong_type_is_refused_before_anything_else(self):
        tty = "_serial_path:=" + self.port.path
        cases = [("serial_path", ["_serial_path:=5"], "a string, but it is an integer (5)"),
                 ("work_dir", [tty, "_work_dir:=2.5"], "a string, but it is a floating-point number (2.5)")]
        for i, (param, params, why) in enumerate(cases):
            with self.subTest(param=param):
                name = "wireport_type%d" % i
                node = self.start(name, *params)
                self.assertEqual(self.exit_status(node), 1, self.graph.output(node))
                self.assertEqual(self.graph.output(node),
                                 "/%s error, parameter /%s/%s must be %s\n" % (name, name, param, why))
                self.assertFalse(self.port.set_up_by_node())
        self.assertEqual(os.listdir(self.home), [])

    def test_a_work_dir_that_cannot_hold_the_log_is_refused(self):
        # The log is all wireport makes: without it the board's text would be lost.
        missing = os.path.join(self.tmp.name, "missing")
        a_file = os.path.join(self.tmp.name, "a_file")
        with open(a_file, "w"):
            pass
        read_only = os.path.join(self.tmp.name, "read_only")
        os.mkdir(read_only)
        if os.geteuid() == 0:
            # Root writes past a folder's permissions: the folder is made read-only by a bind
            # mount in a mount namespace of the node's own.
            prefix = ["unshare", "-m", "--", "sh", "-c", 'mount --bind -o ro "$1" "$1" && shift && exec "$@"', "sh",
                      read_only]
            ro_error = errno.EROFS
        else:
            os.chmod(read_only, 0o555)
            prefix = []
            ro_error = errno.EACCES
        cases = [(missing, [], errno.ENOENT), (a_file, [], errno.ENOTDIR), (read_only, prefix, ro_error)]
        for i, (folder, env_prefix, error) in enumerate(cases):
            with self.subTest(folder=folder):
                if env_prefix and subprocess.run(["unshare", "-m", "true"]).returncode != 0:
                    self.skipTest("no mount namespace can be made here")
                name = "wireport_dir%d" % i
                node = self.start(name, "_work_dir:=" + folder, "_serial_path:=" + self.port.path,
                                  env_prefix=env_prefix)
                self.assertEqual(self.exit_status(node), 1, self.graph.output(node))
                self.assertEqual(self.graph.output(node),
                                 "work_dir     = %s\nserial_path  = %s\n"
                                 "/%s error, work_dir \"%s\" cannot hold the log: %s\n"
                                 % (folder, self.port.path, name, folder, os.strerror(error)))
                self.assertFalse(self.port.set_up_by_node())
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["a_file", "home", "read_only"])
        self.assertEqual(os.listdir(read_only), [])

    def test_unknown_bit_rate_ends_with_minus_one(self):
        path = self.port.path + ":9601"
        logs = os.path.join(self.tmp.name, "logs")
        os.mkdir(logs)
        node = self.start("wireport_c", "_work_dir:=" + logs, "_serial_path:=" + path)
        self.assertEqual(self.exit_status(node), 255)  # -1
        self.assertIn("open serial error, %s, msg = bitrate error (9601)\n" % path, self.graph.output(node))
        self.assertEqual(os.path.getsize(self.only_log(logs, "wireport_c")), 0)

    def test_too_long_log_path_is_refused_and_the_node_runs_on(self):
        # A directory that exists, whose log path would need more than 255 characters.
        deep = self.tmp.name
        while len(deep) < 240:
            deep = os.path.join(deep, "d" * 40)
        os.makedirs(deep)
        node = self.start("wireport_d", "_work_dir:=" + deep, "_serial_path:=" + self.port.path)
        self.assertTrue(self.graph.wait_for_output(
            node, " error, log file name too long (more than 255 characters), no log is written, work_dir = %s\n"
            % deep, 60), self.graph.output(node))
        self.assertTrue(wait_until(self.port.set_up_by_node, 60))
        self.assertTrue(self.port.write(b"text without a log\r\n"))
        self.assertTrue(wait_until(lambda: catches_signal(node.pid, signal.SIGTERM), 60))
        node.send_signal(signal.SIGTERM)
        self.assertEqual(self.exit_status(node), 0, self.graph.output(node))
        files = [f for _, _, names in os.walk(self.tmp.name) for f in names]
        self.assertEqual(files, [])


def read(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
