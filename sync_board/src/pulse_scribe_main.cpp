// pulse_scribe, the board sync datagram logger.
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cstdio>

#include "sync_board/listener_node.h"
#include "sync_board/pulse_scribe.h"
#include "sync_board/udp_listener.h"

namespace
{
// Everything after ros::init; the exit status.
int listen()
{
  ros::NodeHandle nh("~");
  run_flag = 1;
  if (!install_stop_run())
  {
    return 1;
  }
  nh.param("listen_port", listen_port, 4001);

  std::string save_path;
  const int got = get_save_path(nh, "pulse_scribe", &save_path);
  if (got < 0)
  {
    return 0;  // stopped while waiting for the device manager
  }
  if (got == 0)
  {
    ROS_ERROR("pulse_scribe get save path failed !!!");
    return 1;  // a failure, not a normal end
  }
  work_dir = save_path + "/log";
  printf("work_dir    = %s\n", work_dir.c_str());
  printf("listen_port = %d\n", listen_port);

  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", listen_port);
  arg.handler = udpHandler;
  arg.before_handler = echoDatagram;
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_MCS_UDP, 0}};

  return run_udprcv_thread(&arg) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed
  ros::init(argc, argv, "pulse_scribe");
  const int status = listen();
  // The global publisher leaves the graph before the ROS client library's own globals go.
  pub_stat.shutdown();
  ros::shutdown();
  return status;
}
