// Seconds as ROS times: the client library's rounding inside the range, a refusal outside it.
#include "common/ros_time.h"

#include <gtest/gtest.h>

#include <limits>

TEST(RosTime, SecondsWithinTheRosTimeRange)
{
  const double inside[] = {1209945600.25, 0.0, 1e-9, 1.9999999996, 4294967295.0, 4294967295.5, 1400000000.123456};
  for (double t : inside)
  {
    ros::Time got;
    ASSERT_TRUE(sec_to_ros_time(t, &got)) << t;
    EXPECT_EQ(got, ros::Time(t)) << t;  // as the ROS client library makes it
  }
  ros::Time t;
  ASSERT_TRUE(sec_to_ros_time(1209945600.25, &t));
  EXPECT_EQ(t.sec, 1209945600u);
  EXPECT_EQ(t.nsec, 250000000u);
  ASSERT_TRUE(sec_to_ros_time(1.9999999996, &t));  // the nanoseconds round up to a whole second
  EXPECT_EQ(t.sec, 2u);
  EXPECT_EQ(t.nsec, 0u);

  const double outside[] = {-1e-9,
                            -0.5,
                            -604800.0,
                            4294967296.0,
                            1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double v : outside)
  {
    t = ros::Time(5, 6);
    EXPECT_FALSE(sec_to_ros_time(v, &t)) << v;
    EXPECT_EQ(t, ros::Time(5, 6));
  }
}
