// inertia_tap, the IMU ingest node: receives the board's IMU datagrams on one UDP port, publishes
// STIM300 samples as sensor_msgs/Imu or writes i300 samples into an IMU bag, and logs them.
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cstdio>

#include "sync_board/inertia_tap.h"
#include "sync_board/udp_listener.h"

namespace
{
// Everything after ros::init; the exit status.
int ingest()
{
  ros::NodeHandle nh("~");
  run_flag = 1;  // before the handler, so that an early stop request is kept
  if (!install_stop_run())
  {
    return 1;
  }

  nh.param("imu_id", imu_id, -1);
  nh.param("imu_type", imu_type, -1);
  nh.param("listen_port", listen_port, 6000);
  nh.param<std::string>("topic_pub", topic_pub, "/imu_raw");

  std::string save_path;
  const int got = get_save_path(nh, "imu", &save_path);
  if (got < 0)
  {
    return 0;  // stopped while waiting for the device manager
  }
  if (got == 0)
  {
    ROS_ERROR("imu_udp get save path failed !!!");
    return 1;
  }
  work_dir = save_path + "/imu";
  if (topic_pub.empty() || topic_pub == "/xxx")
  {
    topic_pub = "/imu_raw";
  }
  if (imu_id < 0 || imu_id > 2)
  {
    printf(" %s invalid imu_id = %d\n", ros::this_node::getName().c_str(), imu_id);
    return 1;
  }
  printf("work_dir    = %s\n", work_dir.c_str());
  printf("imu_id      = %d\n", imu_id);
  printf("imu_type    = %d\n", imu_type);
  printf("listen_port = %d\n", listen_port);
  printf("topic_pub   = %s\n", topic_pub.c_str());

  try
  {
    pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
    pub_data = nh.advertise<sensor_msgs::Imu>(topic_pub, 1);
  }
  catch (const ros::InvalidNameException& e)
  {
    printf(" %s invalid topic_pub = %s: %s\n", ros::this_node::getName().c_str(), topic_pub.c_str(), e.what());
    return 1;
  }

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", listen_port);
  if (imu_type == 0)
  {
    arg.handler = imuHandler_stim300;
  }
  else if (imu_type == 1)
  {
    arg.handler = imuHandler_i300;
  }
  else
  {
    printf(" %s invalid imu_type = %d\n", ros::this_node::getName().c_str(), imu_type);
    return 1;
  }
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_IMU_UDP, 0}, {DEV_TYPE_IMU, imu_id}};
  arg.rcvbuf = IMU_UDP_RCVBUF;

  // run_flag is not set a second time here: a stop request that came already ends the thread
  // before it opens anything.
  if (!run_udprcv_thread(&arg))
  {
    return 1;
  }

  if (write_status)
  {
    try
    {
      imuBag.close();
    }
    catch (const std::exception& e)
    {
      printf(" imu bag close failed, %s: %s\n", imuBag.getFileName().c_str(), e.what());
    }
  }
  write_status = false;
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "imu_data_rcv_node");
  const int status = ingest();
  // The publishers are globals: they leave the graph here, on every path, not in the exit
  // handlers after the ROS client library's own objects are gone.
  pub_stat.shutdown();
  pub_data.shutdown();
  ros::shutdown();
  return status;
}
