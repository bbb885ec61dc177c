/*
 * Publishes one synthetic point cloud of a street on /velodyne_points at a fixed rate. make_cloud
 * builds the cloud once: for every ring at every azimuth it casts a beam, and hit_range takes the
 * nearest of a road plane and four walls. run then only restamps and renumbers the cloud on each
 * tick. The mode option picks the behaviour: normal publishes until stopped, silent advertises but
 * never publishes, paused stops after pause_after clouds, and unix stamps with the computer's
 * clock instead of GPS seconds. kModes maps mode names both ways, for reading, defaults and
 * printing.
 */
#include "sensor_standins/lidar_standin.h"

#include <common/node_runtime.h>
#include <ros/ros.h>
#include <sensor_msgs/PointField.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sensor_standins/standin.h"

namespace lidar_standin
{
namespace
{
constexpr const char* kTopic = "/velodyne_points";
constexpr const char* kFrameId = "velodyne";

// The scene: the sensor 1.8 m above a flat road, between house fronts 8 m to the left and 12 m to
// the right, closed 60 m ahead and 45 m behind, so that every beam hits something in range.
constexpr double kHeight = 1.8;
constexpr double kLeftWall = 8.0;
constexpr double kRightWall = 12.0;
constexpr double kAhead = 60.0;
constexpr double kBehind = 45.0;

struct mode_entry
{
  lidar_mode mode;
  const char* name;
};
// A mode without an entry here cannot be chosen by name and prints as "?".
constexpr mode_entry kModes[] = {{lidar_mode::normal, "normal"},
                                 {lidar_mode::silent, "silent"},
                                 {lidar_mode::paused, "paused"},
                                 {lidar_mode::unix_time, "unix"}};

// Distance along the unit direction (dx, dy, dz) to the first surface; *ground tells which.
double hit_range(double dx, double dy, double dz, bool* ground)
{
  // Starting at the maximum range means a beam that meets nothing nearer ends there.
  double r = kMaxRange;
  *ground = false;
  // A beam pointing down meets the road at kHeight / -dz: 10 degrees down gives dz of about -0.174
  // and a range of about 10.4 m.
  if (dz < 0 && kHeight / -dz < r)
  {
    r = kHeight / -dz;
    *ground = true;
  }
  // Positive y leads to the left wall and positive x to the wall ahead; a component that is zero
  // or points away from a wall gives kMaxRange for it, so nothing divides by zero.
  const double walls[] = {dy > 0 ? kLeftWall / dy : kMaxRange, dy < 0 ? kRightWall / -dy : kMaxRange,
                          dx > 0 ? kAhead / dx : kMaxRange, dx < 0 ? kBehind / -dx : kMaxRange};
  for (double w : walls)
  {
    // A wall strictly nearer replaces the road hit and clears *ground; a tie stays road.
    if (w < r)
    {
      r = w;
      *ground = false;
    }
  }
  // Hits nearer than kMinRange are lifted to it.
  return std::max(kMinRange, std::min(r, kMaxRange));
}

sensor_msgs::PointField field(const char* name, uint32_t offset, uint8_t type)
{
  sensor_msgs::PointField f;
  f.name = name;
  f.offset = offset;
  f.datatype = type;
  f.count = 1;
  return f;
}
}  // namespace

const char* mode_name(lidar_mode m)
{
  for (const mode_entry& e : kModes)
  {
    if (e.mode == m)
    {
      return e.name;
    }
  }
  return "?";
}

bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  const options_t def;
  std::string mode;
  ParamReader p(nh);
  // The mode is read as a name, defaulting to the default mode's name.
  p.get("mode", &mode, mode_name(def.mode))
      .get("rate", &o->rate, def.rate)
      .get("gps_offset", &o->gps_offset, def.gps_offset)
      .get("pause_after", &o->pause_after, def.pause_after)
      .get("wait_for_subscribers", &o->wait_for_subscribers, def.wait_for_subscribers);
  if (!p.ok())
  {
    return false;
  }
  // Exact, case-sensitive comparison with the table's names.
  const mode_entry* found =
      std::find_if(std::begin(kModes), std::end(kModes), [&mode](const mode_entry& e) { return mode == e.name; });
  if (found == std::end(kModes))
  {
    fprintf(stderr, "%s error, parameter %s must be normal, silent, paused or unix, but it is \"%s\"\n",
            ros::this_node::getName().c_str(), nh.resolveName("mode").c_str(), mode.c_str());
    return false;
  }
  o->mode = found->mode;
  using sensor_standins::check_range;
  return check_range(nh, "rate", o->rate, 0.001, sensor_standins::kMaxRate, "from 0.001 to 1000") &&
         check_range(nh, "gps_offset", o->gps_offset, -sensor_standins::kMaxGpsOffset, sensor_standins::kMaxGpsOffset,
                     "within +-1e9") &&
         check_range(nh, "pause_after", o->pause_after, 0, sensor_standins::kMaxCount, "from 0 to 1000000000") &&
         check_range(nh, "wait_for_subscribers", o->wait_for_subscribers, 0, 1000, "from 0 to 1000");
}

void print_options(const options_t& o)
{
  printf("mode                 = %s\n", mode_name(o.mode));
  printf("rate                 = %.3f\n", o.rate);
  printf("gps_offset           = %.3f\n", o.gps_offset);
  printf("pause_after          = %d\n", o.pause_after);
  printf("wait_for_subscribers = %d\n", o.wait_for_subscribers);
}

sensor_msgs::PointCloud2 make_cloud()
{
  sensor_msgs::PointCloud2 c;
  c.header.frame_id = kFrameId;
  c.height = 1;
  c.width = kPoints;
  // Four floats take bytes 0 to 15 and the 16-bit ring sits at 16, each field single-valued; any
  // bytes of a point past these stay zero from the assign below.
  c.fields = {field("x", 0, sensor_msgs::PointField::FLOAT32), field("y", 4, sensor_msgs::PointField::FLOAT32),
              field("z", 8, sensor_msgs::PointField::FLOAT32), field("intensity", 12, sensor_msgs::PointField::FLOAT32),
              field("ring", 16, sensor_msgs::PointField::UINT16)};
  c.is_bigendian = false;
  c.point_step = kPointStep;
  c.row_step = kPointStep * kPoints;
  c.is_dense = true;
  c.data.assign(static_cast<size_t>(c.row_step), 0);

  uint8_t* out = c.data.data();
  // Points are stored azimuth by azimuth, with all rings of one azimuth in a row.
  for (int a = 0; a < kAzimuths; ++a)
  {
    // Azimuth 0 points ahead along +x and turns toward +y, the left.
    const double az = 2.0 * M_PI * a / kAzimuths;
    for (int ring = 0; ring < kRings; ++ring, out += kPointStep)
    {
      const double el = (kLowestElevationDeg + kRingStepDeg * ring) * M_PI / 180.0;
      const double dx = std::cos(el) * std::cos(az);
      const double dy = std::cos(el) * std::sin(az);
      const double dz = std::sin(el);
      bool ground = false;
      const double r = hit_range(dx, dy, dz, &ground);
      const float x = static_cast<float>(r * dx);
      const float y = static_cast<float>(r * dy);
      const float z = static_cast<float>(r * dz);
      // Road paint on the lane lines shines; plaster is brighter than asphalt; both fade with range.
      const bool paint = ground && std::fabs(std::fabs(y) - 1.75f) < 0.1f;
      // The base is 180 for paint, 25 for road and 70 for walls, scaled from 1 at range 0 down to
      // 0.5 at kMaxRange: road at half the maximum range gets 25 * 0.75 = 18.75.
      const float intensity = static_cast<float>((paint ? 180.0 : ground ? 25.0 : 70.0) * (1.0 - 0.5 * r / kMaxRange));
      const uint16_t ring16 = static_cast<uint16_t>(ring);
      // memcpy avoids misaligned stores at these offsets; the values keep the host's byte order.
      memcpy(out + 0, &x, 4);
      memcpy(out + 4, &y, 4);
      memcpy(out + 8, &z, 4);
      memcpy(out + 12, &intensity, 4);
      memcpy(out + 16, &ring16, 2);
    }
  }
  return c;
}

int run(ros::NodeHandle& nh, const options_t& o)
{
  ros::Publisher pub = nh.advertise<sensor_msgs::PointCloud2>(kTopic, 10);
  unsigned long sent = 0;
  // silent advertises the topic but skips the subscriber wait and publishes nothing until the
  // stop.
  if (o.mode == lidar_mode::silent)
  {
    printf("lidar_standin: silent, publishing nothing on %s\n", kTopic);
    sensor_standins::wait_for_stop();
  }
  else if (sensor_standins::wait_for_subscribers({pub}, o.wait_for_subscribers))
  {
    sensor_msgs::PointCloud2 cloud = make_cloud();  // the one cloud; each message only restamps it
    const sensor_standins::stamp_base base =
        o.mode == lidar_mode::unix_time ? sensor_standins::stamp_base::unix_time : sensor_standins::stamp_base::gps;
    // Only paused has a limit; pause_after 0 publishes no cloud and reports the pause at once.
    const unsigned long limit = o.mode == lidar_mode::paused ? static_cast<unsigned long>(o.pause_after) : ~0UL;
    printf("lidar_standin: publishing %d points on %s at %.3f Hz\n", kPoints, kTopic, o.rate);
    sensor_standins::Ticker ticker(o.rate);
    bool said_clock = false;
    while (sent < limit && ticker.wait())
    {
      // The stamp is written straight into the cloud's header; on failure the header keeps the
      // last valid stamp and nothing is published.
      if (!sensor_standins::stamp_now(base, o.gps_offset, &cloud.header.stamp))
      {
        if (!said_clock)
        {
          printf("lidar_standin: the clock gives no valid stamp, nothing published meanwhile\n");
          said_clock = true;
        }
        continue;
      }
      cloud.header.seq = static_cast<uint32_t>(sent);
      pub.publish(cloud);
      ++sent;
    }
    // Reaching the limit means pause_after clouds went out; the node then idles until stopped.
    if (sent == limit)
    {
      printf("lidar_standin: paused after %lu clouds\n", sent);
      sensor_standins::wait_for_stop();
    }
  }
  printf("lidar_standin: sent %lu clouds\n", sent);
  pub.shutdown();
  return 0;
}
}  // namespace lidar_standin
