#!/usr/bin/python3
"""Publishes device_status_ros_msg {type 4, id <argv[1]>, status 2} ten times a second."""
import sys

import rospy
from common.msg import device_status_ros_msg

rospy.init_node("status_talker_py")
pub = rospy.Publisher("/device_status_ros_msg", device_status_ros_msg, queue_size=1)
rate = rospy.Rate(10)
while not rospy.is_shutdown():
    pub.publish(device_status_ros_msg(type=4, id=int(sys.argv[1]), status=2))
    try:
        rate.sleep()
    except rospy.ROSInterruptException:
        break
