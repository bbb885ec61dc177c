#!/usr/bin/python3
"""readiness_desk as a node: its two services in the tarlow_veltrane namespace, the start
permission latched by the board link, SIGINT through the node runtime."""
import os
import signal
import unittest

import rospy
from common.msg import device_status_ros_msg
from common.srv import device_start_request_ros_srv, device_status_query_ros_srv
from node_probe import wait_until
from ros_graph import RosGraphTestCase

READINESS_DESK = os.environ["READINESS_DESK"]
QUERY = "/tarlow_veltrane/device_status_query_srv"
START = "/tarlow_veltrane/device_start_req_ros_srv"


class ReadinessDeskNodeTest(RosGraphTestCase):
    node_name = "readiness_desk_node_test"

    def test_services_and_the_latched_start_permission(self):
        pub = rospy.Publisher("/device_status_ros_msg", device_status_ros_msg, queue_size=100)
        node = self.graph.start([READINESS_DESK, "__name:=readiness_desk", "_cam_num:=4", "_gps_num:=2"])
        rospy.wait_for_service(QUERY, timeout=60)
        rospy.wait_for_service(START, timeout=60)
        query = rospy.ServiceProxy(QUERY, device_status_query_ros_srv, persistent=True)
        start = rospy.ServiceProxy(START, device_start_request_ros_srv, persistent=True)
        self.assertIn("work_dir     = /xxx\ncam_num      = 4\nimu_num      = 0\ngps_num      = 2\nlid_num      = 0\n",
                      self.graph.output(node))
        self.assertTrue(wait_until(lambda: pub.get_num_connections() >= 1, 60))

        def answers():
            return {t: start(t).status for t in [-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}

        def publish_and_see(type_, id_, status, query_status):
            """Publishes a report followed by a camera trigger listener report, and waits until
            the query shows the latter: by then both have been processed."""
            pub.publish(device_status_ros_msg(type=type_, id=id_, status=status))
            pub.publish(device_status_ros_msg(type=3, id=0, status=query_status))
            self.assertTrue(wait_until(lambda: query(5, 2).status == query_status, 60))

        at_once = {-1: 0, 0: 0, 1: 1, 2: 0, 3: 0, 4: 0, 5: 0, 6: 1, 7: 1, 8: 1, 9: 1, 10: 0}
        self.assertEqual(answers(), at_once)
        # Every query answers the camera trigger listener's status, whatever device it names.
        self.assertEqual([query(t, i).status for t, i in [(3, 0), (5, 1), (9, 3), (0, 0)]], [0] * 4)

        publish_and_see(5, 1, 2, 1)
        publish_and_see(1, 0, 0, 2)  # the board link at 0 grants nothing
        self.assertEqual(answers(), at_once)
        self.assertEqual([query(t, i).status for t, i in [(3, 0), (5, 1), (9, 3), (1, 0)]], [2] * 4)

        publish_and_see(1, 0, 1, 1)  # the board link started: granted for good
        granted = {**at_once, 2: 1, 3: 1, 4: 1, 5: 1}
        self.assertEqual(answers(), granted)
        publish_and_see(1, 0, 0, 0)
        self.assertEqual(answers(), granted)
        self.assertIn("get_cam_udp_status status = 2\n", self.graph.output(node))

        query.close()
        start.close()
        # The runtime's stop: SIGINT clears the run flag, which ends the spinning.
        self.assertEqual(self.graph.stop(node, signal.SIGINT, 60), 0, self.graph.output(node))
        pub.unregister()

    def test_a_parameter_of_the_wrong_type_is_refused(self):
        node = self.graph.start([READINESS_DESK, "__name:=readiness_desk_b", "_work_dir:=2021"])
        node.wait(60)
        out = self.graph.output(node)
        self.assertEqual(node.returncode, 1, out)
        self.assertIn("/readiness_desk_b error, parameter /readiness_desk_b/work_dir must be a string, "
                      "but it is an integer (2021)\n", out)
        self.assertNotIn("work_dir     =", out)


if __name__ == "__main__":
    unittest.main()
