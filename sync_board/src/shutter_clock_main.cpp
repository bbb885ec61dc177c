// shutter_clock, the camera trigger listener: trigger datagrams of the board to the camera
// processes' message queues and to "/cam_sync_ros_msg".
#include <common/X_Define_Internal.h>
#include <common/cam_sync_ros_msg.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cstdio>

#include "sync_board/listener_node.h"
#include "sync_board/shutter_clock.h"
#include "sync_board/udp_listener.h"

namespace
{
// Everything after ros::init; the exit status.
int listen()
{
  ros::NodeHandle nh("~");
  run_flag = 1;  // before the handler, so that an early stop request is kept
  if (!install_stop_run())
  {
    return 1;
  }
  nh.param("listen_port", listen_port, 6000);
  topic_pub = "/cam_sync_ros_msg";

  std::string save_path;
  const int got = get_save_path(nh, "camera", &save_path);
  if (got < 0)
  {
    return 0;  // stopped while waiting for the device manager
  }
  if (got == 0)
  {
    ROS_ERROR("cam_sync get save path failed !!!");
    return 1;  // a failure, not a normal end
  }
  work_dir = save_path + "/log";
  printf("work_dir    = %s\n", work_dir.c_str());
  printf("listen_port = %d\n", listen_port);
  printf("topic_pub   = %s\n", topic_pub.c_str());
  timeget(ep0);

  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  pub_data = nh.advertise<common::cam_sync_ros_msg>(topic_pub, 1);

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", listen_port);
  arg.handler = udpHandler;
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_CAM_UDP, 0}};

  initCamSyncMsgQueAll(4);  // cameras 0 to 3; a queue that fails leaves the others working

  // run_flag is not set again here: a stop request that came meanwhile must still count.
  return run_udprcv_thread(&arg) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed
  ros::init(argc, argv, "imu_data_rcv_node");
  const int status = listen();
  // The global publishers leave the graph before the ROS client library's own globals go.
  pub_stat.shutdown();
  pub_data.shutdown();
  ros::shutdown();
  return status;
}
