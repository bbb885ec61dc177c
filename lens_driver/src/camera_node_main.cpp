// camera_node: runs one camera with the camera driver and publishes its GPS-stamped frames on
// "/camNN/image_raw" until SIGINT or SIGTERM (exit status 0); a camera that cannot be set up ends
// it with the reason on standard error and status 1.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "lens_driver/camera_node.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "camera_node"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  camera_node::options_t opt;
  if (!camera_node::read_options(nh, &opt))
  {
    return 1;
  }
  camera_node::print_options(opt);
  const int status = camera_node::run(nh, opt);
  ros::shutdown();
  return status;
}
