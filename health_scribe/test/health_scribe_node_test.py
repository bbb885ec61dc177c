#!/usr/bin/python3
"""health_scribe as a node: the status report every second, status collected, stop on signals."""
import os
import re
import signal
import time
import unittest

import rospy
from common.msg import device_status_ros_msg
from node_probe import catches_signal, wait_until
from ros_graph import RosGraphTestCase

HEALTH_SCRIBE = os.environ["HEALTH_SCRIBE"]
TIME_LINE = re.compile(r"all device status at \d{4} \d\d \d\d \d\d \d\d \d\d +(\d+\.\d{3}) \d{4} +\d+\.\d{3}\n")


class HealthScribeNodeTest(RosGraphTestCase):
    node_name = "health_scribe_node_test"

    def setUp(self):
        self.pub = rospy.Publisher("/device_status_ros_msg", device_status_ros_msg, queue_size=100)
        self.addCleanup(self.pub.unregister)

    def start(self, name, *params):
        node = self.graph.start([HEALTH_SCRIBE, "__name:=" + name] + list(params))
        self.assertTrue(wait_until(lambda: self.pub.get_num_connections() >= 1, 60), self.graph.output(node))
        return node

    def reports(self, node):
        return TIME_LINE.findall(self.graph.output(node))

    def stop_and_time(self, node, sig):
        self.assertTrue(wait_until(lambda: catches_signal(node.pid, sig), 60))
        sent = time.monotonic()
        node.send_signal(sig)
        node.wait(60)
        print("health_scribe ended %.2f s after signal %d" % (time.monotonic() - sent, sig))
        return node.returncode

    def test_reports_every_second_with_default_counts_and_ends_on_sigterm(self):
        node = self.start("health_scribe_a")
        self.pub.publish(device_status_ros_msg(type=2, id=0, status=2))
        self.assertTrue(wait_until(lambda: len(self.reports(node)) >= 4, 60), self.graph.output(node))
        out = self.graph.output(node)
        self.assertTrue(out.startswith("cam_num      = 0\nimu_num      = 0\ngps_num      = 0\nlid_num      = 0\n"), out)
        # With counts of 0 every report shows the three stream blocks and a line for each count.
        blocks = out.split("-" * 55 + "\n")[1:]
        for block in blocks[:-1]:
            self.assertRegex(block, r"^all device status at .*\n mcs udp status\n      0  \d .*\n"
                                    r" cam udp status\n      0  0          0\.000 UNKNOWN\n"
                                    r" imu udp status\n      0  0          0\.000 UNKNOWN\n"
                                    r" error in report_all_cam_status, invalid nCam = 0\n"
                                    r" error in report_all_gps_status, invalid nGps = 0\n"
                                    r" error in report_all_lid_status, invalid nLid = 0\n\n$")
        # The report published before the first report may have come before the subscription's
        # first spin; it shows in a later one.
        self.assertTrue(self.graph.wait_for_output(node, " mcs udp status\n      0  2 ", 60), out)
        self.assertRegex(self.graph.output(node), r" mcs udp status\n      0  2 +\d+\.\d{3} ACTIVE\n")
        # About one second apart: never closer, never far more.
        stamps = [float(s) for s in self.reports(node)]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(all(0.9 <= g < 5.0 for g in gaps), gaps)

        self.assertEqual(self.stop_and_time(node, signal.SIGTERM), 0, self.graph.output(node))

    def test_collects_the_status_of_counted_devices_and_ends_on_sigint(self):
        node = self.start("health_scribe_b", "_cam_num:=2", "_gps_num:=1", "_lid_num:=1", "_imu_num:=3")
        for msg in [(5, 1, 2), (9, 0, 1), (7, 0, 4), (5, 8, 1)]:
            self.pub.publish(device_status_ros_msg(type=msg[0], id=msg[1], status=msg[2]))
        self.assertTrue(self.graph.wait_for_output(node, " error in camStatusHandler, invalid id = 8\n", 60))
        self.assertTrue(self.graph.wait_for_output(node, " gps status : nGps = 1\n      0  1 ", 60),
                        self.graph.output(node))
        out = self.graph.output(node)
        self.assertRegex(out, r" cam status : nCam = 2\n      0  0          0\.000 UNKNOWN\n      1  2 +\d+\.\d{3} ACTIVE\n"
                              r" gps status : nGps = 1\n      0  1 +\d+\.\d{3} START\n"
                              r" lid status : nLid = 1\n      0  4 +\d+\.\d{3} \S+\n")
        self.assertNotIn("imu status", out)  # imu_num is handed over, but there is no IMU block
        # SIGINT is its own stop handling, not the ROS client library's.
        self.assertEqual(self.stop_and_time(node, signal.SIGINT), 0, self.graph.output(node))

    def test_a_parameter_of_the_wrong_type_is_refused(self):
        node = self.graph.start([HEALTH_SCRIBE, "__name:=health_scribe_c", "_cam_num:=2", "_gps_num:=one"])
        node.wait(60)
        out = self.graph.output(node)
        self.assertEqual(node.returncode, 1, out)
        self.assertIn("/health_scribe_c error, parameter /health_scribe_c/gps_num must be an integer, "
                      "but it is a string (\"one\")\n", out)
        self.assertNotIn("cam_num      =", out)  # refused before anything is printed or reported


if __name__ == "__main__":
    unittest.main()
