// lidar_standin: a spinning LiDAR on "/velodyne_points" for tests and benchmarks. It publishes
// one sensor_msgs/PointCloud2 per revolution at a set rate, frame id "velodyne", stamped with GPS
// seconds like a GPS-synchronised LiDAR, or on request falls silent, stops after a count, or
// stamps with the wrong time base.
//
// The cloud is built once: 16 rings (elevations -15 to +15 degrees, 2 degrees apart) times 1875
// azimuths, 30000 points of x, y, z, intensity (float32) and ring (uint16), seen from 1.8 m above
// a flat ground between two walls; every message is that cloud with a new stamp and sequence.
#ifndef SENSOR_STANDINS_LIDAR_STANDIN_H
#define SENSOR_STANDINS_LIDAR_STANDIN_H

#include <ros/node_handle.h>
#include <sensor_msgs/PointCloud2.h>

#include <string>

namespace lidar_standin
{
constexpr int kRings = 16;
constexpr int kAzimuths = 1875;
constexpr int kPoints = kRings * kAzimuths;
constexpr int kPointStep = 20;  // x, y, z, intensity at 0, 4, 8, 12; ring at 16; 2 bytes of padding
constexpr double kLowestElevationDeg = -15.0;
constexpr double kRingStepDeg = 2.0;
constexpr double kMinRange = 0.9;    // metres: nothing nearer is seen
constexpr double kMaxRange = 100.0;  // metres: nothing further is seen

// What the stand-in publishes.
enum class lidar_mode
{
  normal,     // "normal": a cloud per revolution, GPS-stamped
  silent,     // "silent": nothing at all (the topic is advertised)
  paused,     // "paused": pause_after clouds, then nothing until the stop
  unix_time,  // "unix": as normal, but stamped with the computer's clock (seconds since 1970)
};

// The mode's parameter value ("normal", ...).
const char* mode_name(lidar_mode m);

// The node's parameters.
struct options_t
{
  lidar_mode mode = lidar_mode::normal;  // parameter mode: "normal", "silent", "paused" or "unix"
  double rate = 10.0;                    // revolutions (clouds) per second, above 0 and at most 1000
  double gps_offset = 0.0;               // seconds added to the clock less 315964800 s (the leap seconds)
  int pause_after = 50;                  // clouds published in paused mode before it falls silent
  int wait_for_subscribers = 0;          // publishing starts once the topic has this many subscribers
};

// Reads the private parameters of nh into *o and checks them. False, with a line on standard
// error, for a value of the wrong type, an unknown mode or a value out of range.
bool read_options(const ros::NodeHandle& nh, options_t* o);

// The parameter lines, one per parameter.
void print_options(const options_t& o);

// The cloud every message carries (stamp zero, sequence 0, frame id "velodyne"): height 1, width
// kPoints, azimuth-major (point a * kRings + ring), dense, little-endian.
sensor_msgs::PointCloud2 make_cloud();

// Advertises "/velodyne_points" through nh and publishes until the stop. Prints what it does and,
// at the end, "lidar_standin: sent <n> clouds". The exit status (0).
int run(ros::NodeHandle& nh, const options_t& o);
}  // namespace lidar_standin

#endif  // SENSOR_STANDINS_LIDAR_STANDIN_H
