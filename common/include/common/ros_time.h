// A time in seconds as a ROS time, without the exception of ros::Time(double).
#ifndef COMMON_ROS_TIME_H
#define COMMON_ROS_TIME_H

#include <ros/time.h>

// The ROS time of sec seconds, rounded to the nanosecond as ros::Time(double) rounds it: false (and
// *t untouched) when no ROS time holds it (not finite, negative, or 2^32 s and more after the
// rounding). A GPS time from a datagram or a trigger record goes through this, never through
// ros::Time(double), which throws on such a value.
bool sec_to_ros_time(double sec, ros::Time* t);

#endif  // COMMON_ROS_TIME_H
