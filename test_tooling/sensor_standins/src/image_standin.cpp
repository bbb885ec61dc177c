/*
 * Publishes synthetic rgb8 images for a block of consecutive camera numbers, one topic per camera,
 * paced by a Ticker and stamped in GPS seconds. read_options fills options_t from the private
 * parameters and refuses out-of-range values before anything is advertised. print_options echoes
 * the accepted values. run builds each camera's image once, then on every tick only sets stamp and
 * seq on all of them and publishes.
 */
#include "sensor_standins/image_standin.h"

#include <common/node_runtime.h>
#include <ros/ros.h>
#include <sensor_msgs/image_encodings.h>

#include <cstdio>
#include <vector>

#include "sensor_standins/standin.h"

namespace image_standin
{
bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  // A default-constructed options_t supplies the fallback of every parameter.
  const options_t def;
  ParamReader p(nh);
  p.get("cameras", &o->cameras, def.cameras)
      .get("first_camera", &o->first_camera, def.first_camera)
      .get("rate", &o->rate, def.rate)
      .get("width", &o->width, def.width)
      .get("height", &o->height, def.height)
      .get("gps_offset", &o->gps_offset, def.gps_offset)
      .get("count", &o->count, def.count)
      .get("wait_for_subscribers", &o->wait_for_subscribers, def.wait_for_subscribers);
  // Reading errors are checked once, after the whole chain.
  if (!p.ok())
  {
    return false;
  }
  using sensor_standins::check_range;
  // The sides are checked first, so the size test below only sees sides in range.
  if (!check_range(nh, "width", o->width, 1, kMaxSide, "from 1 to 8192") ||
      !check_range(nh, "height", o->height, 1, kMaxSide, "from 1 to 8192"))
  {
    return false;
  }
  // Computed in double, so the byte count of two large sides cannot overflow int.
  if (3.0 * o->width * o->height > kMaxImageBytes)
  {
    fprintf(stderr, "%s error, an image of %d x %d rgb8 pixels is more than 64 MiB\n",
            ros::this_node::getName().c_str(), o->width, o->height);
    return false;
  }
  // cameras is checked before first_camera because it sets that one's upper bound: with the 8 of
  // the message, cameras 3 allows first_camera 0 to 5, and the last camera is then cam07.
  if (!check_range(nh, "cameras", o->cameras, 1, kMaxCameras, "from 1 to 8") ||
      !check_range(nh, "first_camera", o->first_camera, 0, kMaxCameras - o->cameras, "from 0 to 8 less the cameras"))
  {
    return false;
  }
  // The && chain stops at the first refused value, so at most one error line is printed.
  return check_range(nh, "rate", o->rate, 0.001, sensor_standins::kMaxRate, "from 0.001 to 1000") &&
         check_range(nh, "gps_offset", o->gps_offset, -sensor_standins::kMaxGpsOffset, sensor_standins::kMaxGpsOffset,
                     "within +-1e9") &&
         check_range(nh, "count", o->count, 0, sensor_standins::kMaxCount, "from 0 to 1000000000") &&
         check_range(nh, "wait_for_subscribers", o->wait_for_subscribers, 0, 1000, "from 0 to 1000");
}

void print_options(const options_t& o)
{
  printf("cameras              = %d\n", o.cameras);
  printf("rate                 = %.3f\n", o.rate);
  printf("width                = %d\n", o.width);
  printf("height               = %d\n", o.height);
  printf("gps_offset           = %.3f\n", o.gps_offset);
  printf("count                = %d\n", o.count);
  printf("wait_for_subscribers = %d\n", o.wait_for_subscribers);
  printf("first_camera         = %d\n", o.first_camera);
}

// Each pixel's red grows with x, green with y, and blue marks the camera: at width 640, x 320
// gives 320*256/640 = 128, and camera 3 gives blue 96.
sensor_msgs::Image make_image(int cam, int width, int height)
{
  sensor_msgs::Image img;
  char id[16];
  // The frame id, such as "cam03", also names the camera's topic in run.
  snprintf(id, sizeof(id), "cam%02d", cam);
  img.header.frame_id = id;
  img.width = static_cast<uint32_t>(width);
  img.height = static_cast<uint32_t>(height);
  img.encoding = sensor_msgs::image_encodings::RGB8;
  img.is_bigendian = 0;
  // Three bytes per pixel and no row padding.
  img.step = static_cast<uint32_t>(width) * 3;
  img.data.resize(static_cast<size_t>(img.step) * static_cast<size_t>(height));
  uint8_t* p = img.data.data();
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      *p++ = static_cast<uint8_t>(x * 256 / width);
      *p++ = static_cast<uint8_t>(y * 256 / height);
      *p++ = static_cast<uint8_t>(cam * 32);
    }
  }
  return img;
}

int run(ros::NodeHandle& nh, const options_t& o)
{
  std::vector<sensor_msgs::Image> images;
  std::vector<ros::Publisher> pubs;
  for (int cam = o.first_camera; cam < o.first_camera + o.cameras; ++cam)
  {
    images.push_back(make_image(cam, o.width, o.height));
    // The leading slash makes the topic absolute despite the private handle, so camera 2 publishes
    // on /cam02/image_raw; images and pubs share each index.
    pubs.push_back(nh.advertise<sensor_msgs::Image>("/" + images.back().header.frame_id + "/image_raw", 10));
  }
  unsigned long sent = 0;  // frames per camera
  if (sensor_standins::wait_for_subscribers(pubs, o.wait_for_subscribers))
  {
    // count 0 means no limit.
    const unsigned long limit = o.count > 0 ? static_cast<unsigned long>(o.count) : ~0UL;
    printf("image_standin: publishing %d cameras of %dx%d rgb8 at %.3f Hz\n", o.cameras, o.width, o.height, o.rate);
    sensor_standins::Ticker ticker(o.rate);
    bool said_clock = false;
    while (sent < limit && ticker.wait())
    {
      ros::Time stamp;
      // A tick without a valid stamp publishes nothing and does not count toward sent; the notice
      // is printed once.
      if (!sensor_standins::stamp_now(sensor_standins::stamp_base::gps, o.gps_offset, &stamp))
      {
        if (!said_clock)
        {
          printf("image_standin: the clock gives no valid stamp, nothing published meanwhile\n");
          said_clock = true;
        }
        continue;
      }
      for (size_t cam = 0; cam < images.size(); ++cam)
      {
        images[cam].header.stamp = stamp;
        images[cam].header.seq = static_cast<uint32_t>(sent);
        pubs[cam].publish(images[cam]);
      }
      ++sent;
    }
    // Equality means the count was reached rather than the node stopped; the node then idles until
    // stopped, with its publishers still advertised.
    if (sent == limit)
    {
      printf("image_standin: count reached after %lu frames per camera\n", sent);
      sensor_standins::wait_for_stop();
    }
  }
  printf("image_standin: sent %lu frames per camera\n", sent);
  for (ros::Publisher& p : pubs)
  {
    p.shutdown();
  }
  return 0;
}
}  // namespace image_standin
