// boardlink, the board command node: stops the board, announces the board TCP link and starts
// the board's IMU and camera streams once inertia_tap and shutter_clock report ready.
#include <boardctl/board_cmd.h>
#include <common/device_status.h>
#include <common/mcs_cmd.h>
#include <pthread.h>
#include <ros/ros.h>

#include <cstdio>
#include <cstdlib>

#include "sync_board/boardlink.h"

namespace
{
// A line on standard output and in the log.
void say(const char* text)
{
  printf("%s", text);
  log_text(text);
}

// Ends the node: stops the threads already running, waits for them and leaves the ROS graph.
int finish(pthread_t* threads, int n)
{
  stop_run(0);
  for (int i = 0; i < n; ++i)
  {
    pthread_join(threads[i], nullptr);
  }
  ros::shutdown();
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  sub_stat = nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());
  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);

  std::string work_dir_param;
  nh.param<std::string>("work_dir", work_dir_param, "/xxx");
  nh.param<std::string>("server_ip", server_ip, MCS_DEFAULT_IP);
  nh.param("server_port", server_port, MCS_DEFAULT_PORT);
  nh.param("cam_num", cam_num, 0);
  nh.param("imu_num", imu_num, 0);
  nh.param("gps_num", gps_num, 0);
  nh.param("lid_num", lid_num, 0);

  const bool log_usable = resolve_work_dir(work_dir_param, getenv("HOME"), &work_dir);
  if (!log_usable)
  {
    work_dir = work_dir_param;
    printf(" work_dir \"%s\" means the home directory, but HOME is not set: no log\n", work_dir_param.c_str());
  }
  printf("work_dir     = %s\n", work_dir.c_str());
  printf("server_ip    = %s\n", server_ip.c_str());
  printf("server_port  = %d\n", server_port);
  printf("cam_num      = %d\n", cam_num);
  printf("imu_num      = %d\n", imu_num);
  printf("gps_num      = %d\n", gps_num);
  printf("lid_num      = %d\n", lid_num);

  // Installed after the node handle exists: a signal stops this node through run_flag, not
  // through a ROS shutdown.
  run_flag = 1;
  install_stop_run();

  open_log(log_usable);
  device_status_init();

  char path[BOARDLINK_PATH_SIZE];
  if (!make_board_path(path) || !stop_mcs(path))
  {
    char line[BOARDLINK_PATH_SIZE + 32];
    snprintf(line, sizeof(line), "%s error in stop_mcs\n", ros::this_node::getName().c_str());
    log_text(line);
    printf("%s", line);
    return finish(nullptr, 0);
  }

  announce_board_link();

  char line[64];
  pthread_t threads[3];
  if (pthread_create(&threads[0], nullptr, rosSpinThread, nullptr) != 0)
  {
    say("rosSpinThread thread create error\n");
    return finish(threads, 0);
  }
  snprintf(line, sizeof(line), "rosSpinThread = %lu\n", static_cast<unsigned long>(threads[0]));
  say(line);
  if (pthread_create(&threads[1], nullptr, thread_start_imu, nullptr) != 0)
  {
    say("imu start thread create error\n");
    return finish(threads, 1);
  }
  snprintf(line, sizeof(line), "thread_imu_start_id = %lu\n", static_cast<unsigned long>(threads[1]));
  say(line);
  if (pthread_create(&threads[2], nullptr, thread_start_cam, nullptr) != 0)
  {
    say("cam start thread create error\n");
    return finish(threads, 2);
  }

  pthread_join(threads[1], nullptr);  // IMU start thread
  pthread_join(threads[2], nullptr);  // camera start thread
  pthread_join(threads[0], nullptr);  // spin thread
  ros::shutdown();
  return 0;
}
