/*
 * Checks and prints the camera node's parameters, then runs one camera until a stop.
 * `read_options` fills and validates `options_t`, deriving `step` when it is 0, and `run` relies
 * on those checks when it casts the sizes and offsets to unsigned. `run` first claims the image
 * topic for this master, builds the camera information and publisher, and only then constructs
 * `LensDriver`. It sets the static `LensDriver::image_` frame id before construction, and destroys
 * the driver before the publisher shuts down.
 */
#include "lens_driver/camera_node.h"

#include <camera_info_manager/camera_info_manager.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <image_transport/image_transport.h>
#include <ros/ros.h>
#include <sensor_msgs/image_encodings.h>

#include <cstdio>
#include <memory>

#include "lens_driver/camera_claim.h"
#include "lens_driver/lens_driver.h"

namespace camera_node
{
namespace
{
constexpr int kMaxSide = 16384;  // pixels: no camera region is larger

// Exactly five characters, "cam0" then 0 to 3: "cam03" passes, while "cam04" and "cam3" fail.
bool valid_frame_id(const std::string& id)
{
  return id.size() == 5 && id.compare(0, 4, "cam0") == 0 && id[4] >= '0' && id[4] <= '3';
}

// Always returns false, so a check can end with `return refuse(...)`.
bool refuse(const char* what, const std::string& value, const char* why)
{
  fprintf(stderr, "%s error, parameter %s = \"%s\": %s\n", ros::this_node::getName().c_str(), what, value.c_str(), why);
  return false;
}
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* opt)
{
  const options_t def;
  ParamReader params(nh);
  params.get("serial_number", &opt->serial_number, def.serial_number)
      .get("hardware_trigger", &opt->hardware_trigger, def.hardware_trigger)
      .get("height", &opt->height, def.height)
      .get("width", &opt->width, def.width)
      .get("step", &opt->step, def.step)
      .get("offset_x", &opt->offset_x, def.offset_x)
      .get("offset_y", &opt->offset_y, def.offset_y)
      .get("frame_id", &opt->frame_id, def.frame_id)
      .get("camera_info_url", &opt->camera_info_url, def.camera_info_url);
  // A parameter that could not be read ends the node before any check runs.
  if (!params.ok())
  {
    return false;
  }
  if (opt->serial_number.empty())
  {
    return refuse("serial_number", "", "the camera's serial number is needed");
  }
  if (opt->width < 1 || opt->width > kMaxSide || opt->height < 1 || opt->height > kMaxSide)
  {
    return refuse("width x height", std::to_string(opt->width) + " x " + std::to_string(opt->height),
                  "each must lie in 1..16384");
  }
  if (opt->offset_x < 0 || opt->offset_y < 0)
  {
    return refuse("offset_x, offset_y", std::to_string(opt->offset_x) + ", " + std::to_string(opt->offset_y),
                  "offsets cannot be negative");
  }
  // A step of 0 is derived here, before the minimum check below, so it is never refused: a width
  // of 640 gives 1920 bytes.
  if (opt->step == 0)
  {
    opt->step = 3 * opt->width;
  }
  // A step above 3 x width is kept, and each row is then padded.
  if (opt->step < 3 * opt->width)
  {
    return refuse("step", std::to_string(opt->step), "a row of 24-bit colour needs at least 3 x width bytes");
  }
  if (!valid_frame_id(opt->frame_id))
  {
    return refuse("frame_id", opt->frame_id, "must be cam00, cam01, cam02 or cam03 (the recorder keeps only these)");
  }
  return true;
}

void print_options(const options_t& opt)
{
  fprintf(stdout, "serial_number    = %s\n", opt.serial_number.c_str());
  fprintf(stdout, "hardware_trigger = %d\n", opt.hardware_trigger ? 1 : 0);
  fprintf(stdout, "height           = %d\n", opt.height);
  fprintf(stdout, "width            = %d\n", opt.width);
  fprintf(stdout, "step             = %d\n", opt.step);
  fprintf(stdout, "offset_x         = %d\n", opt.offset_x);
  fprintf(stdout, "offset_y         = %d\n", opt.offset_y);
  fprintf(stdout, "frame_id         = %s\n", opt.frame_id.c_str());
  fprintf(stdout, "camera_info_url  = %s\n", opt.camera_info_url.c_str());
}

int run(const ros::NodeHandle& nh, const options_t& opt)
{
  // The image topic is this camera's alone on its master: a second camera on it would mix its frames
  // into the first's. Held until the node ends.
  const std::string topic = ros::NodeHandle().resolveName("/" + opt.frame_id + "/image_raw");
  lens_driver::CameraClaim topic_claim;
  std::string holder;
  // The claim name hashes the master URI with the resolved topic, so the same topic under another
  // master does not collide.
  switch (topic_claim.take(lens_driver::image_topic_claim_name(ros::master::getURI(), topic), ros::this_node::getName(),
                           &holder))
  {
    case lens_driver::CameraClaim::kTaken:
      break;
    case lens_driver::CameraClaim::kHeld:
      fprintf(stderr, "%s\n",
              lens_driver::image_topic_taken_line(ros::this_node::getName(), opt.frame_id, topic, holder).c_str());
      return 1;
    // Here `holder` carries the error text from `take`, not a node name, and the node runs
    // unchecked.
    case lens_driver::CameraClaim::kError:
      fprintf(stderr, "%s: cannot check that no other camera node publishes %s (%s), going on\n",
              ros::this_node::getName().c_str(), topic.c_str(), holder.c_str());
      break;
  }

  // The camera information: calibrated from the URL when it loads, else uncalibrated with the
  // geometry. An empty URL is camera_info_manager's default file ($ROS_HOME/camera_info/<frame
  // id>.yaml) when there is one; camera_info_manager says through rosconsole why a URL did not load.
  if (!opt.camera_info_url.empty() && !camera_info_manager::CameraInfoManager(nh).validateURL(opt.camera_info_url))
  {
    refuse("camera_info_url", opt.camera_info_url, "not a camera_info_manager URL (file://, package://)");
    return 1;
  }
  // An empty URL still goes to the manager, which may load its default file.
  camera_info_manager::CameraInfoManager info_manager(nh, opt.frame_id, opt.camera_info_url);
  sensor_msgs::CameraInfo info = info_manager.getCameraInfo();
  // A zero width or height means nothing calibrated loaded, so the configured geometry is filled
  // in; a differing calibrated size below is only reported, not replaced.
  if (info.width == 0 || info.height == 0)
  {
    info.width = opt.width;
    info.height = opt.height;
  }
  else if (info.width != static_cast<uint32_t>(opt.width) || info.height != static_cast<uint32_t>(opt.height))
  {
    fprintf(stdout, " camera_info_url describes %u x %u pixels, the camera runs %d x %d\n", info.width, info.height,
            opt.width, opt.height);
  }
  info.header.frame_id = opt.frame_id;

  image_transport::ImageTransport it{ros::NodeHandle()};
  image_transport::CameraPublisher pub = it.advertiseCamera("/" + opt.frame_id + "/image_raw", 10);
  // The static image header is set before the driver exists, so the first frame already carries
  // the frame id.
  lens_driver::LensDriver::image_.header.frame_id = opt.frame_id;

  std::unique_ptr<lens_driver::LensDriver> driver;
  try
  {
    driver = std::make_unique<lens_driver::LensDriver>(
        nh, pub, info, static_cast<uint32_t>(opt.height), static_cast<uint32_t>(opt.width),
        static_cast<uint32_t>(opt.step), static_cast<uint32_t>(opt.offset_x), static_cast<uint32_t>(opt.offset_y),
        sensor_msgs::image_encodings::RGB8, opt.serial_number, opt.hardware_trigger);
  }
  catch (const lens_driver::SetupStopped&)
  {
    // A stop during set-up is a normal end with status 0.
    return 0;
  }
  catch (const lens_driver::SetupError&)
  {
    return 1;  // the driver said why on standard error
  }
  fprintf(stdout, " camera %s publishing /%s/image_raw\n", opt.serial_number.c_str(), opt.frame_id.c_str());

  rosSpinThread(nullptr);  // subscriptions and services until a stop
  // The driver goes first, which stops the camera stream and its callback, so no frame is
  // published through `pub` after `shutdown`.
  driver.reset();
  pub.shutdown();
  return 0;
}
}  // namespace camera_node
