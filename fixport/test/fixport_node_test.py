#!/usr/bin/python3
"""fixport as a node: save path from the device manager, raw log, status reports, stop."""
import os
import re
import signal
import tempfile
import threading
import time
import unittest

import rospy
from common.msg import device_status_ros_msg
from common.srv import data_save_path_ros_srv
from node_probe import PtyPort, catches_signal, cpu_seconds, wait_until
from ros_graph import ClosedPort, RosGraphTestCase

FIXPORT = os.environ["FIXPORT"]
RIGWARDEN = os.environ["RIGWARDEN"]
SAVE_PATH = "/rigwarden/data_save_path_srv"


class StatusRecorder:
    """Every GPS receiver report (type 9) seen on "/device_status_ros_msg"."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []
        self.sub = rospy.Subscriber("/device_status_ros_msg", device_status_ros_msg, self._on, queue_size=1000,
                                    tcp_nodelay=True)

    def _on(self, msg):
        if msg.type == 9:
            with self.lock:
                self.seen.append((msg.id, msg.status))

    def reports(self):
        with self.lock:
            return list(self.seen)

    def count(self, status):
        return sum(1 for _, s in self.reports() if s == status)

    def close(self):
        self.sub.unregister()


class FixportNodeTest(RosGraphTestCase):
    node_name = "fixport_node_test"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.data = os.path.join(self.tmp.name, "data")
        self.port = PtyPort()
        self.addCleanup(self.port.close)
        self.rigwarden = None

    def start_rigwarden(self):
        # The board port is one nobody listens on: the stop frame at the end goes nowhere.
        no_board = ClosedPort()
        self.addCleanup(no_board.close)
        self.rigwarden = self.graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + self.data,
                                           "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % no_board.port])
        rospy.wait_for_service(SAVE_PATH, timeout=60)
        self.addCleanup(self.graph.stop, self.rigwarden, signal.SIGTERM, 60)
        return rospy.ServiceProxy(SAVE_PATH, data_save_path_ros_srv)("test").path

    def start_fixport(self, name, *params):
        return self.graph.start([FIXPORT, "__name:=" + name] + list(params))

    def exit_status(self, node, timeout=60):
        node.wait(timeout)
        return node.returncode

    def test_logs_every_byte_and_reports_each_chunk(self):
        status = StatusRecorder()
        self.addCleanup(status.close)
        # Started before the device manager: it waits for the service, and the test's subscription
        # is connected before its first report.
        node = self.start_fixport("fixport_a", "_serial_path:=" + self.port.path, "_gps_id:=2",
                                  "_work_dir:=/nowhere")
        self.assertTrue(wait_until(lambda: status.sub.get_num_connections() >= 1, 60))
        run_dir = self.start_rigwarden()
        gps = os.path.join(run_dir, "gps")

        self.assertTrue(wait_until(lambda: status.count(1) == 3, 60), status.reports())
        self.assertEqual(status.reports(), [(2, 1)] * 3)
        out = self.graph.output(node)
        self.assertIn("work_dir     = %s\nserial_path  = %s\ngps_id       = 2\n" % (gps, self.port.path), out)

        # The log is in the gps folder of the answered directory, named by the node's full name
        # and the start time; the work_dir parameter has no effect.
        self.assertTrue(wait_until(lambda: len(os.listdir(gps)) == 1, 60))
        (name,) = os.listdir(gps)
        self.assertRegex(name, r"^fixport_a_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.log$")
        log = os.path.join(gps, name)

        chunks = [b"$GPGGA,123519,4807.038,N*47\r\n", b"\x00\x00\x01\x02\xff\xfe\x00",
                  bytes([0xB5, 0x62, 0x01, 0x07, 0x00]) + b"\r\n\x00"]
        sent = b""
        for i, chunk in enumerate(chunks):
            self.assertTrue(self.port.write(chunk))
            sent += chunk
            self.assertTrue(wait_until(lambda: os.path.getsize(log) == len(sent), 60), i)
            self.assertTrue(wait_until(lambda: status.count(2) == i + 1, 60), (i, status.reports()))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), sent)

        # Quiet line: the node sleeps instead of polling the port without pause.
        before = cpu_seconds(node.pid)
        time.sleep(3)
        used = cpu_seconds(node.pid) - before
        self.assertLess(used, 0.5, "processor seconds used in 3 s of silence")
        self.assertEqual(status.count(2), len(chunks), status.reports())  # one per chunk, none while quiet
        self.assertEqual(set(status.reports()), {(2, 1), (2, 2)})

        node.send_signal(signal.SIGINT)
        self.assertEqual(self.exit_status(node), 0, self.graph.output(node))

    def test_a_serial_path_that_is_no_terminal_is_refused(self):
        run_dir = self.start_rigwarden()
        gps = os.path.join(run_dir, "gps")
        regular = os.path.join(self.tmp.name, "gps.txt")
        with open(regular, "wb") as f:
            f.write(b"$GPGGA,not from a receiver\r\n")
        cases = [(regular + ":115200", "not a terminal (a regular file)"),
                 ("/dev/null", "not a terminal (a character device of another kind)")]
        for i, (path, why) in enumerate(cases):
            with self.subTest(path=path):
                node = self.start_fixport("fixport_tty%d" % i, "_serial_path:=" + path, "_gps_id:=%d" % i)
                self.assertEqual(self.exit_status(node), 1, self.graph.output(node))
                self.assertIn("open serial error, %s, msg = %s\n" % (path, why), self.graph.output(node))
        # Nothing was read: the logs of both runs are empty.
        self.assertEqual([os.path.getsize(os.path.join(gps, n)) for n in os.listdir(gps)], [0, 0])

    def test_unknown_bit_rate_ends_with_minus_one_after_creating_the_log(self):
        run_dir = self.start_rigwarden()
        gps = os.path.join(run_dir, "gps")
        path = self.port.path + ":9601"
        node = self.start_fixport("fixport_b", "_serial_path:=" + path, "_gps_id:=0")
        self.assertEqual(self.exit_status(node), 255)  # -1
        self.assertIn("open serial error, %s, msg = bitrate error (9601)\n" % path, self.graph.output(node))
        (name,) = os.listdir(gps)
        self.assertEqual(os.path.getsize(os.path.join(gps, name)), 0)

    def test_a_stop_while_waiting_for_the_device_manager_ends_it(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                name = "fixport_wait%d" % sig
                node = self.start_fixport(name, "_serial_path:=" + self.port.path, "_gps_id:=1")
                # Its own stop handling is in place (SIGTERM is caught) while it waits for the service.
                self.assertTrue(wait_until(lambda: catches_signal(node.pid, signal.SIGTERM), 60))
                node.send_signal(sig)
                self.assertEqual(self.exit_status(node), 0, self.graph.output(node))
                self.assertNotIn("work_dir", self.graph.output(node))

    def test_a_parameter_of_the_wrong_type_or_range_is_refused_before_anything_else(self):
        # No device manager runs: a node that took the default instead would wait for it.
        tty = "_serial_path:=" + self.port.path
        cases = [("gps_id", [tty, "_gps_id:=zero"], 'an integer, but it is a string ("zero")'),
                 ("gps_id", [tty, "_gps_id:=4"], "an integer from 0 to 3, but it is 4"),
                 ("gps_id", [tty], "an integer from 0 to 3, but it is -1"),  # not set: no receiver's slot
                 ("serial_path", ["_serial_path:=5", "_gps_id:=0"], "a string, but it is an integer (5)"),
                 ("work_dir", [tty, "_gps_id:=0", "_work_dir:=true"], "a string, but it is a boolean (true)")]
        for i, (param, params, why) in enumerate(cases):
            with self.subTest(param=param):
                name = "fixport_type%d" % i
                node = self.start_fixport(name, *params)
                self.assertEqual(self.exit_status(node), 1, self.graph.output(node))
                out = self.graph.output(node)
                self.assertIn("/%s error, parameter /%s/%s must be %s\n" % (name, name, param, why), out)
                self.assertNotIn("work_dir     =", out)
                self.assertFalse(self.port.set_up_by_node())

    def test_failed_save_path_call_is_an_error_and_ends_it(self):
        def refuse(_req):
            raise rospy.ServiceException("no run directory")

        service = rospy.Service(SAVE_PATH, data_save_path_ros_srv, refuse)
        self.addCleanup(service.shutdown)
        node = self.start_fixport("fixport_c", "_serial_path:=" + self.port.path, "_gps_id:=0")
        self.assertEqual(self.exit_status(node), 0)
        out = self.graph.output(node)
        self.assertIn("gps get save path failed !!!", out)
        self.assertNotIn("work_dir", out)


if __name__ == "__main__":
    unittest.main()
