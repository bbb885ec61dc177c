// shutter_clock, the camera trigger listener: trigger datagrams of the board to the camera
// processes' message queues and to "/cam_sync_ros_msg".
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "sync_board/shutter_clock.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "imu_data_rcv_node"))  // the stop handling first, then ROS
  {
    return 1;
  }
  int status = 1;  // a parameter of the wrong type: nothing else is done
  {
    ros::NodeHandle nh("~");
    shutter_clock::options_t opt;
    if (shutter_clock::read_options(nh, &opt))
    {
      status = shutter_clock::run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
