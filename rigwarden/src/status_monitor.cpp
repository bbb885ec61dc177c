/*
 * Shares the device counts with the report thread, feeds status messages into the process's
 * registry, and runs the report loop and the ROS spin loop on two threads. Both loops poll the run
 * flag; run_status_threads joins them, so it returns only after the flag is cleared.
 */
#include "rigwarden/status_monitor.h"

#include <common/device_status.h>
#include <common/device_status_report.h>
#include <pthread.h>
#include <ros/ros.h>
#include <unistd.h>

#include <cstdio>

int cam_num = 0;
int imu_num = 0;
int gps_num = 0;
int lid_num = 0;

namespace
{
// Kept at file scope so that run_status_threads can join both threads.
pthread_t thread_status_report_id, thread_ros_spin_id;
}  // namespace

void statusHandler(const common::device_status_ros_msg::ConstPtr& msg)
{
  DEVICE_STATUS_MSG m;
  m.type = msg->type;
  m.id = msg->id;
  m.status = msg->status;
  devStatusHandler(m);
}

void* thread_report_status(void* /*arg*/)
{
  while (read_run_flag())
  {
    report_all_device_status(cam_num, imu_num, gps_num, lid_num);
    sleep(1);
  }
  return nullptr;
}

void* rosSpinThread(void* /*arg*/)
{
  ros::NodeHandle nh("");
  // nh.ok() turns false on a ROS shutdown, which ends the loop even with the run flag still set.
  while (read_run_flag() && nh.ok())
  {
    ros::spinOnce();
    usleep(1000);
  }
  return nullptr;
}

bool run_status_threads()
{
  if (pthread_create(&thread_status_report_id, nullptr, thread_report_status, nullptr) != 0)
  {
    printf(" report status thread create error\n");
    return false;
  }
  if (pthread_create(&thread_ros_spin_id, nullptr, rosSpinThread, nullptr) != 0)
  {
    printf("rosSpinThread thread create error\n");
    // The report thread already running is not joined here.
    return false;
  }
  pthread_join(thread_status_report_id, nullptr);
  pthread_join(thread_ros_spin_id, nullptr);
  return true;
}
