#include "common/ros_time.h"

#include <cmath>
#include <cstdint>

bool sec_to_ros_time(double sec, ros::Time* t)
{
  constexpr double kMaxSec = 4294967295.0;  // the largest second a ROS time holds
  if (!std::isfinite(sec))
  {
    return false;
  }
  const double whole = std::floor(sec);
  if (whole < 0 || whole > kMaxSec)
  {
    return false;
  }
  // The same rounding as ros::Time(double), with the carry checked instead of wrapping.
  int64_t s = static_cast<int64_t>(whole);
  int64_t ns = std::llround((sec - whole) * 1e9);
  s += ns / 1000000000;
  ns %= 1000000000;
  if (s > static_cast<int64_t>(kMaxSec))
  {
    return false;
  }
  *t = ros::Time(static_cast<uint32_t>(s), static_cast<uint32_t>(ns));
  return true;
}
