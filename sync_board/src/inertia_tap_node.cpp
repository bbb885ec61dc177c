// inertia_tap, the IMU ingest node: receives the board's IMU datagrams on one UDP port, publishes
// STIM300 samples as sensor_msgs/Imu or writes i300 samples into an IMU bag, and logs them.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "sync_board/inertia_tap.h"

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
    inertia_tap::options_t opt;
    if (inertia_tap::read_options(nh, &opt))
    {
      status = inertia_tap::run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
