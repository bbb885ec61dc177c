// What the two sensor stand-ins share: the stamp of a message (GPS seconds from the computer's
// clock, or on request the clock itself), the fixed-rate pacing of their publishing loop, the wait
// for subscribers, and the range check of their parameters.
//
// GPS seconds are the computer's clock less 315964800 s plus an offset (the leap seconds), the
// time base of the board simulator's IMU samples and camera triggers with the same offset.
#ifndef SENSOR_STANDINS_STANDIN_H
#define SENSOR_STANDINS_STANDIN_H

#include <common/node_runtime.h>
#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/time.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace sensor_standins
{
constexpr double kMaxRate = 1000.0;    // messages per second, per topic
constexpr double kMaxGpsOffset = 1e9;  // seconds; keeps every stamp of this century a ROS time
constexpr int kMaxCount = 1000000000;  // messages; count-like parameters stay below it

// The time base of the stamps.
enum class stamp_base
{
  gps,        // the computer's clock less 315964800 s, plus the offset
  unix_time,  // the computer's clock itself, seconds since 1970 (a wrongly stamped sensor)
};

// The current time in the given base. False, with *t untouched, when the clock cannot be read or
// the time lies outside what a ROS time holds (0 to 4294967295 s).
bool stamp_now(stamp_base base, double gps_offset, ros::Time* t);

// Seconds as a ROS time, rounded to the nanosecond. False outside 0 to 4294967295 s or for a
// value that is not finite.
bool seconds_to_ros_time(double sec, ros::Time* t);

// Ticks at a fixed rate on the monotonic clock, the first at once. A tick missed by more than
// one period (the publisher was held up) is not made up: the schedule starts again from now,
// as a spinning sensor keeps its pace instead of bursting.
class Ticker
{
 public:
  explicit Ticker(double rate_hz);

  // Waits until the next tick. False when the node was stopped meanwhile (run_flag cleared).
  bool wait();

 private:
  using clock = std::chrono::steady_clock;
  clock::duration period_;
  clock::time_point next_;
  bool first_ = true;
};

// Waits until every publisher has at least n subscribers (returns at once for n <= 0), looking
// every 50 ms. False when the node was stopped meanwhile.
bool wait_for_subscribers(const std::vector<ros::Publisher>& pubs, int n);

// Waits until the node is stopped.
void wait_for_stop();

// True when lo <= value <= hi; otherwise one line on standard error,
//   "<node> error, parameter <name> must be <what>, but it is <value>"
// (name resolved in nh's namespace), and false: the program then ends with status 1.
bool check_range(const ros::NodeHandle& nh, const char* name, double value, double lo, double hi, const char* what);

// The main of a stand-in program: standard output line-buffered, the node runtime's stop handling
// and ROS under the default node name, the options read (status 1 when one is refused, before
// anything is published) and printed, then run until the stop; ROS is shut down before returning
// the status.
template <class Options>
int standin_main(int argc, char** argv, const char* name, bool (*read)(const ros::NodeHandle&, Options*),
                 void (*print)(const Options&), int (*run)(ros::NodeHandle&, const Options&))
{
  line_buffered_stdout();
  if (!init_node(argc, argv, name))
  {
    return 1;
  }
  int status = 1;
  {
    ros::NodeHandle nh("~");
    Options opt;
    if (read(nh, &opt))
    {
      print(opt);
      status = run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
}  // namespace sensor_standins

#endif  // SENSOR_STANDINS_STANDIN_H
