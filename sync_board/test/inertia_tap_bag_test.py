#!/usr/bin/python3
"""inertia_tap with i300 frames: the IMU bag, read after SIGINT with `rosbag info` and the bag API."""
import glob
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import rosbag
import rospy
from node_probe import udp_port_bound, wait_until
from loopback_ports import free_settled_udp_port
from ros_graph import ClosedPort, RosGraphTestCase
from sensor_msgs.msg import Imu

INERTIA_TAP = os.environ["INERTIA_TAP"]
RIGWARDEN = os.environ["RIGWARDEN"]
BOARD_SIM = os.environ["BOARD_SIM"]


class InertiaTapBagTest(RosGraphTestCase):
    node_name = "inertia_tap_bag_test"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.published = []
        self.sub = rospy.Subscriber("/imu_raw", Imu, self.published.append)
        self.addCleanup(self.sub.unregister)

    def imu_dir(self):
        runs = os.listdir(self.tmp.name)
        return os.path.join(self.tmp.name, runs[0], "imu") if len(runs) == 1 else ""

    def one(self, pattern):
        found = glob.glob(os.path.join(self.imu_dir(), pattern))
        return found[0] if len(found) == 1 else None

    def text_lines(self):
        path = self.one("imu_udp_*.txt")
        if not path:
            return []
        with open(path) as f:
            return f.read().splitlines()

    def test_every_i300_sample_of_the_text_log_is_in_the_bag(self):
        count = 20
        port = free_settled_udp_port()  # bound by number, opened again after a silence
        no_board = ClosedPort()
        self.addCleanup(no_board.close)
        self.graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + self.tmp.name, "_mcs_ip:=127.0.0.1",
                          "_boardctl_port:=%d" % no_board.port])
        tap = self.graph.start([INERTIA_TAP, "__name:=imu_tap_i300", "_imu_id:=2", "_imu_type:=1",
                                "_listen_port:=%d" % port])
        self.assertTrue(wait_until(lambda: udp_port_bound(port), 60.0), self.graph.output(tap))
        sim = self.graph.start([BOARD_SIM, "--imu-type", "i300", "--imu-port", str(port), "--imu-rate", "100",
                                "--imu-count", str(count), "--stream-from-start", "--trigger-port", "0",
                                "--sync-port", "0", "--command-port", "0"])
        self.assertTrue(self.graph.wait_for_output(sim, "imu stream reached its count", 60), self.graph.output(sim))
        self.assertTrue(wait_until(lambda: len(self.text_lines()) == count, 60.0), self.graph.output(tap))
        self.assertEqual(self.graph.stop(tap, signal.SIGINT, 30), 0, self.graph.output(tap))
        self.graph.stop(sim)

        with open(self.one("imu_udp_*.log"), "rb") as f:
            self.assertEqual(len(f.read()), count * 70)
        bag_path = self.one("imu_*.bag")
        self.assertIsNotNone(bag_path, os.listdir(self.imu_dir()))
        # Named from the same moment as the logs.
        self.assertEqual(os.path.basename(bag_path)[4:-4], os.path.basename(self.one("imu_udp_*.log"))[8:-4])

        info = subprocess.run(["rosbag", "info", bag_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, env=dict(os.environ, PATH="/usr/bin:" + os.environ["PATH"]))
        self.assertEqual(info.returncode, 0, info.stdout)
        self.assertRegex(info.stdout, r"messages:\s+%d\n" % count)
        self.assertRegex(info.stdout, r"/imu_raw\s+%d msgs\s+: sensor_msgs/Imu" % count)

        text = self.text_lines()
        with rosbag.Bag(bag_path) as bag:
            messages = list(bag.read_messages())
        self.assertEqual(len(messages), count)
        for k, (topic, msg, t) in enumerate(messages):
            fields = text[k].split()  # the first sample, which opens the bag, too
            seq, week, sow, usec = (int(v) for v in fields[:4])
            self.assertEqual(seq, k + 1)
            self.assertEqual(topic, "/imu_raw")
            self.assertEqual(msg.header.frame_id, "imu")
            self.assertEqual(t, msg.header.stamp)
            # rospy rounds the nanoseconds of a float time its own way: within 1 ns of the C++ rounding.
            expect = rospy.Time.from_sec((week * 604800.0 + sow) + usec * 1e-6)
            self.assertLessEqual(abs((msg.header.stamp - expect).to_nsec()), 1)
            got = [msg.angular_velocity.x, msg.angular_velocity.y, msg.angular_velocity.z,
                   msg.linear_acceleration.x, msg.linear_acceleration.y, msg.linear_acceleration.z]
            for g, logged in zip(got, fields[4:10]):
                self.assertAlmostEqual(g, float(logged), delta=5.1e-11)
            self.assertEqual(fields[10], "0")
        for line in text:
            self.assertRegex(line, r"^ \d{9} \d{4} \d{7} \d{6}( [ -]\d\.\d{10}){6} [0-9A-F]+$")
        # i300 samples are not published.
        self.assertEqual(self.published, [])


if __name__ == "__main__":
    unittest.main()
