// readiness_desk, the status control node: answers the device-status query and the
// start-permission request from its own device-status registry. It installs no signal handler:
// SIGINT shuts ROS down and ends the spinning.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "readiness_desk/readiness_desk.h"

namespace readiness_desk
{
namespace
{
ros::Subscriber sub_stat;
ros::Publisher pub_stat;  // advertised; nothing is published on it
}  // namespace
}  // namespace readiness_desk

int main(int argc, char** argv)
{
  line_buffered_stdout();

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  ros::NodeHandle nh_srv("tarlow_veltrane");
  readiness_desk::options_t opt;
  if (!readiness_desk::read_options(nh, &opt))
  {
    return 1;
  }
  readiness_desk::sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, readiness_desk::statusHandler, ros::TransportHints().tcpNoDelay());
  readiness_desk::pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  readiness_desk::print_options(opt);

  readiness_desk::readiness_desk_init();
  ros::ServiceServer query =
      nh_srv.advertiseService("device_status_query_srv", readiness_desk::device_status_query_service);
  ros::ServiceServer start =
      nh_srv.advertiseService("device_start_req_ros_srv", readiness_desk::device_start_request_service);

  ros::spin();
  query.shutdown();
  start.shutdown();
  readiness_desk::sub_stat.shutdown();
  readiness_desk::pub_stat.shutdown();
  return 0;
}
