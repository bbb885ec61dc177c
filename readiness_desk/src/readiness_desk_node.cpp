// readiness_desk, the status control node: answers the device-status query and the
// start-permission request from its own device-status registry. It starts like every node
// program (init_node): SIGINT or SIGTERM, from the first moment, stops it with status 0; so does
// a ROS shutdown (rosnode kill, a second node of the same name).
#include <common/node_runtime.h>
#include <common/run_flag.h>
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

  if (!init_node(argc, argv, "boardlink"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  ros::NodeHandle nh_srv("tarlow_veltrane");
  readiness_desk::options_t opt;
  if (!readiness_desk::read_options(nh, &opt))
  {
    return 1;
  }
  if (!read_run_flag())
  {
    return 0;  // stopped during the start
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

  rosSpinThread(nullptr);  // until a stop or a ROS shutdown
  query.shutdown();
  start.shutdown();
  readiness_desk::sub_stat.shutdown();
  readiness_desk::pub_stat.shutdown();
  ros::shutdown();
  return 0;
}
