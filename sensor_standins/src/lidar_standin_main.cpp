// lidar_standin: see sensor_standins/lidar_standin.h.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "sensor_standins/lidar_standin.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "lidar_standin"))  // the stop handling first, then ROS
  {
    return 1;
  }
  int status = 1;  // a parameter refused: nothing is published
  {
    ros::NodeHandle nh("~");
    lidar_standin::options_t opt;
    if (lidar_standin::read_options(nh, &opt))
    {
      lidar_standin::print_options(opt);
      status = lidar_standin::run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
