#!/usr/bin/python3
"""A roscpp publisher and this rospy subscriber meet through a private master.

The publisher sends this process's PID as the device id: a message with any other id would come
from another graph, so tests running at the same time must not see each other.
"""
import os
import signal
import socket
import threading
import unittest

import rospy
from common.msg import device_status_ros_msg
import ros_graph
from node_probe import wait_until
from ros_graph import ClosedPort, RosGraphTestCase


def running(pid):
    """True while process pid exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class RosGraphTest(RosGraphTestCase):
    node_name = "ros_graph_test_py"

    def test_roscpp_publisher_reaches_rospy_subscriber(self):
        token = os.getpid()
        talker = self.graph.start([os.environ["STATUS_TALKER"], str(token)])
        received = []
        got = threading.Event()

        def on_status(msg):
            received.append(msg)
            if len(received) >= 5:
                got.set()

        sub = rospy.Subscriber("/device_status_ros_msg", device_status_ros_msg, on_status, queue_size=1000,
                               tcp_nodelay=True)
        try:
            self.assertTrue(got.wait(60), "talker output:\n" + self.graph.output(talker))
        finally:
            sub.unregister()
        self.assertEqual({(m.type, m.id, m.status) for m in received}, {(4, token, 2)})
        self.assertEqual(device_status_ros_msg._md5sum, "600ee27be57b3946201251b29e67f6c3")
        self.assertEqual(self.graph.stop(talker), 0)

    def test_children_see_the_graph_and_are_stopped(self):
        echo = self.graph.start(["sh", "-c", 'echo "$ROS_MASTER_URI $ROS_IP $EXTRA"'], {"EXTRA": "x"})
        echo.wait(30)
        self.assertEqual(self.graph.output(echo), self.graph.master_uri + " 127.0.0.1 x\n")
        stubborn = self.graph.start(["sh", "-c", "trap '' INT; echo ready; while :; do sleep 0.1; done"])
        self.assertTrue(self.graph.wait_for_output(stubborn, "ready", 30))
        self.assertEqual(self.graph.stop(stubborn, grace=0.5), -9)  # killed after the grace period

    def test_what_a_child_left_behind_is_ended_with_its_session(self):
        # A child that starts a process of its own and is then killed: the orphan stays in the
        # child's session, where the harness finds and ends it.
        parent = self.graph.start(["sh", "-c", "sleep 300 & echo $!; wait"])
        self.assertTrue(wait_until(lambda: self.graph.output(parent).strip().isdigit(), 30))
        orphan = int(self.graph.output(parent))
        self.assertEqual(self.graph.stop(parent, signal.SIGKILL, 0), -9)
        self.assertTrue(running(orphan))
        self.assertEqual(ros_graph._end_sessions({parent.pid}), [])
        self.assertFalse(running(orphan))

    def test_a_closed_port_refuses_connections_and_stays_taken(self):
        with ClosedPort() as closed:
            with socket.socket() as client:
                self.assertRaises(ConnectionRefusedError, client.connect, ("127.0.0.1", closed.port))
            with socket.socket() as other:
                self.assertRaises(OSError, other.bind, ("127.0.0.1", closed.port))


if __name__ == "__main__":
    unittest.main()
