// readiness_desk, the status control node: answers the device-status query and the
// start-permission request from its own device-status registry. It installs no signal handler:
// SIGINT shuts ROS down and ends the spinning.
#include <ros/ros.h>

#include <cstdio>
#include <string>

#include "readiness_desk/readiness_desk.h"

namespace
{
std::string work_dir;
int cam_num = 0, imu_num = 0, gps_num = 0, lid_num = 0;
ros::Subscriber sub_stat;
ros::Publisher pub_stat;  // advertised; nothing is published on it
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  ros::NodeHandle nh_srv("tarlow_veltrane");
  sub_stat = nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());
  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);

  nh.param<std::string>("work_dir", work_dir, "/xxx");
  nh.param("cam_num", cam_num, 0);
  nh.param("imu_num", imu_num, 0);
  nh.param("gps_num", gps_num, 0);
  nh.param("lid_num", lid_num, 0);
  fprintf(stdout, "work_dir     = %s\n", work_dir.c_str());
  fprintf(stdout, "cam_num      = %d\n", cam_num);
  fprintf(stdout, "imu_num      = %d\n", imu_num);
  fprintf(stdout, "gps_num      = %d\n", gps_num);
  fprintf(stdout, "lid_num      = %d\n", lid_num);

  readiness_desk_init();
  ros::ServiceServer query = nh_srv.advertiseService("device_status_query_srv", device_status_query_service);
  ros::ServiceServer start = nh_srv.advertiseService("device_start_req_ros_srv", device_start_request_service);

  ros::spin();
  query.shutdown();
  start.shutdown();
  sub_stat.shutdown();
  pub_stat.shutdown();
  return 0;
}
