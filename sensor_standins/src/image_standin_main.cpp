// image_standin: see sensor_standins/image_standin.h.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "sensor_standins/image_standin.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "image_standin"))  // the stop handling first, then ROS
  {
    return 1;
  }
  int status = 1;  // a parameter refused: nothing is published
  {
    ros::NodeHandle nh("~");
    image_standin::options_t opt;
    if (image_standin::read_options(nh, &opt))
    {
      image_standin::print_options(opt);
      status = image_standin::run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
