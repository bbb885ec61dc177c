// health_scribe, the status monitor node: collects "/device_status_ros_msg" into its own
// device-status registry and prints the status report every second until SIGINT or SIGTERM.
#include <common/device_status.h>
#include <rigwarden/status_monitor.h>
#include <ros/ros.h>

#include <csignal>
#include <cstdio>

#include "health_scribe/health_scribe.h"

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "imu_data_rcv_node");
  ros::NodeHandle nh("~");
  // Local to main, so that it leaves the graph before the client library's globals are gone.
  ros::Subscriber sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());

  // Replaces the ROS client library's SIGINT handling: a signal stops the node through run_flag.
  std::signal(SIGINT, stop_run);
  std::signal(SIGTERM, stop_run);
  run_flag = 1;
  device_status_init();

  nh.param("cam_num", cam_num, 0);
  nh.param("imu_num", imu_num, 0);
  nh.param("gps_num", gps_num, 0);
  nh.param("lid_num", lid_num, 0);
  fprintf(stdout, "cam_num      = %d\n", cam_num);
  fprintf(stdout, "imu_num      = %d\n", imu_num);
  fprintf(stdout, "gps_num      = %d\n", gps_num);
  fprintf(stdout, "lid_num      = %d\n", lid_num);

  run_status_threads();  // prints its own failure lines; the exit status is 0 either way
  ros::shutdown();
  return 0;
}
