// image_standin: camera nodes for the recorder's benchmark and tests. It publishes one
// sensor_msgs/Image per camera and tick on "/camNN/image_raw" (frame id "camNN", NN = 00, 01, ...),
// width x height rgb8, all cameras of a tick with the same GPS stamp (as cameras triggered by one
// pulse), optionally stopping after a count of frames per camera. One process per camera (cameras
// 1, first_camera N) publishes as the rig's camera nodes do, each in a process of its own.
//
// Each camera's image is made once, with its pixels, and only restamped for every message.
#ifndef SENSOR_STANDINS_IMAGE_STANDIN_H
#define SENSOR_STANDINS_IMAGE_STANDIN_H

#include <ros/node_handle.h>
#include <sensor_msgs/Image.h>

#include <string>

namespace image_standin
{
constexpr int kMaxCameras = 8;
constexpr int kMaxSide = 8192;                         // pixels, width and height
constexpr double kMaxImageBytes = 64.0 * 1024 * 1024;  // one camera's image

// The node's parameters.
struct options_t
{
  int cameras = 4;               // cameras published, 1 to 8
  int first_camera = 0;          // the first one's number: cameras cam<first> to cam<first+cameras-1>, at most cam07
  double rate = 10.0;            // frames per second and camera, above 0 and at most 1000
  int width = 1920;              // pixels
  int height = 1200;             // pixels
  double gps_offset = 0.0;       // seconds added to the clock less 315964800 s (the leap seconds)
  int count = 0;                 // frames per camera, then nothing until the stop; 0: no end
  int wait_for_subscribers = 0;  // publishing starts once every topic has this many subscribers
};

// Reads the private parameters of nh into *o and checks them. False, with a line on standard
// error, for a value of the wrong type or out of range.
bool read_options(const ros::NodeHandle& nh, options_t* o);

// The parameter lines, one per parameter.
void print_options(const options_t& o);

// The image of camera cam (0-based): frame id "camNN", rgb8, step width * 3, stamp zero, a colour
// ramp of its own.
sensor_msgs::Image make_image(int cam, int width, int height);

// Advertises the cameras' topics through nh and publishes until the stop. Prints what it does and,
// at the end, "image_standin: sent <n> frames per camera". The exit status (0).
int run(ros::NodeHandle& nh, const options_t& o);
}  // namespace image_standin

#endif  // SENSOR_STANDINS_IMAGE_STANDIN_H
