#include "sensor_standins/standin.h"

#include <common/run_flag.h>
#include <common/time_util.h>
#include <ros/this_node.h>

#include <cmath>
#include <cstdio>

namespace sensor_standins
{
bool seconds_to_ros_time(double sec, ros::Time* t)
{
  constexpr double kMaxSec = 4294967295.0;  // largest second a ROS time holds
  if (!std::isfinite(sec) || sec < 0)
  {
    return false;
  }
  const double whole = std::floor(sec);
  int64_t s = static_cast<int64_t>(whole);
  // Rounding can carry into the next second: a fraction of .9999999996 gives ns 1000000000, so s
  // grows by one and ns becomes 0.
  int64_t ns = std::llround((sec - whole) * 1e9);
  s += ns / 1000000000;
  ns %= 1000000000;
  // Checked after the carry, which can lift s past the largest second.
  if (whole > kMaxSec || s > static_cast<int64_t>(kMaxSec))
  {
    return false;
  }
  *t = ros::Time(static_cast<uint32_t>(s), static_cast<uint32_t>(ns));
  return true;
}

bool stamp_now(stamp_base base, double gps_offset, ros::Time* t)
{
  const double unix_sec = timeget_syssec();
  if (unix_sec <= 0)
  {
    return false;  // the clock could not be read
  }
  // With a clock of 1000000000 s and an offset of 18 s: 1000000000 - 315964800 + 18 = 684035218
  // GPS seconds.
  const double sec =
      base == stamp_base::gps ? unix_sec - static_cast<double>(kGpsOriginUnixSeconds) + gps_offset : unix_sec;
  return seconds_to_ros_time(sec, t);
}

// 10 Hz gives a period of 100 ms; the parameter checks keep rate_hz above zero.
Ticker::Ticker(double rate_hz)
    : period_(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate_hz)))
{
}

bool Ticker::wait()
{
  // The first tick is immediate and starts the schedule from now.
  if (first_)
  {
    first_ = false;
    next_ = clock::now() + period_;
    return read_run_flag();
  }
  for (;;)
  {
    const clock::time_point now = clock::now();
    if (now >= next_)
    {
      // With a 100 ms period and next_ at 1000 ms, waking at 1050 sets 1100, while waking at 1250
      // sets 1350 instead of firing catch-up ticks.
      next_ = now - next_ > period_ ? now + period_ : next_ + period_;
      return read_run_flag();
    }
    // Whole milliseconds, rounded up: a tick is at most 1 ms late, never early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count();
    if (!sleep_while_running(static_cast<int>(left)))
    {
      return false;
    }
  }
}

bool wait_for_subscribers(const std::vector<ros::Publisher>& pubs, int n)
{
  for (;;)
  {
    bool all = true;
    for (const ros::Publisher& p : pubs)
    {
      // Each round checks every publisher; a subscriber count is never below zero, so n <= 0
      // passes at once.
      all = all && static_cast<int>(p.getNumSubscribers()) >= n;
    }
    if (all)
    {
      // Read again so that a stop which came meanwhile still returns false.
      return read_run_flag();
    }
    if (!sleep_while_running(50))
    {
      return false;
    }
  }
}

void wait_for_stop()
{
  while (sleep_while_running(60000))
  {
  }
}

bool check_range(const ros::NodeHandle& nh, const char* name, double value, double lo, double hi, const char* what)
{
  if (value >= lo && value <= hi)  // false for NaN too
  {
    return true;
  }
  fprintf(stderr, "%s error, parameter %s must be %s, but it is %g\n", ros::this_node::getName().c_str(),
          nh.resolveName(name).c_str(), what, value);
  return false;
}
}  // namespace sensor_standins
