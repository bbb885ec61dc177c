// rigwarden, the device manager: makes the run directory, answers the data-save-path service,
// prints the device-status report every second and stops the board on SIGINT or SIGTERM.
#include <common/data_save_path_ros_srv.h>
#include <common/device_status.h>
#include <common/mcs_cmd.h>
#include <pthread.h>
#include <ros/ros.h>

#include <cstdio>
#include <cstdlib>

#include "rigwarden/run_dir.h"
#include "rigwarden/status_monitor.h"
#include "rigwarden/stop_mcs.h"
#include "rigwarden/stop_request.h"

namespace
{
int mcs_udp_port = 4001;
int leap_sec = 18;
pthread_t thread_stop_id;

// The stop action, on the stop thread: clear the run flag, then stop the board.
void stop_run(int /*signo*/)
{
  clear_run_flag();
  stop_mcs();
}

// Carries out one stop action per SIGINT or SIGTERM; ends after a stop action when no further
// request waits.
void* thread_stop(void*)
{
  int signo;
  while ((signo = wait_stop_request()) >= 0)
  {
    stop_run(signo);
    if (!stop_request_pending())
    {
      break;
    }
  }
  return nullptr;
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  // Local to main, so it is released before the ROS client library's own globals at exit.
  ros::Subscriber sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());
  ros::ServiceServer service = nh.advertiseService("/rigwarden/data_save_path_srv", save_path_service);

  if (!install_stop_request_handler())
  {
    return 1;
  }
  run_flag = 1;
  device_status_init();

  std::string work_dir_param;
  nh.param<std::string>("work_dir", work_dir_param, "/xxx");
  nh.param<std::string>("mcs_ip", mcs_ip, MCS_DEFAULT_IP);
  nh.param("boardctl_port", boardctl_port, MCS_DEFAULT_PORT);
  nh.param("mcs_udp_port", mcs_udp_port, 4001);
  nh.param("cam_num", cam_num, 0);
  nh.param("imu_num", imu_num, 0);
  nh.param("gps_num", gps_num, 0);
  nh.param("lid_num", lid_num, 0);
  nh.param("leap_sec", leap_sec, 18);

  if (!resolve_data_root(work_dir_param, getenv("HOME"), &work_dir))
  {
    fprintf(stderr, "work_dir \"%s\" means the home directory, but HOME is not set: set HOME or give work_dir a path\n",
            work_dir_param.c_str());
    return 1;
  }
  // Signals recorded from here on are carried out with the board address just read.
  if (pthread_create(&thread_stop_id, nullptr, thread_stop, nullptr) != 0)
  {
    printf(" stop thread create error\n");
    return 0;
  }

  fprintf(stdout, "work_dir     = %s\n", work_dir.c_str());
  fprintf(stdout, "mcs_ip       = %s\n", mcs_ip.c_str());
  fprintf(stdout, "boardctl_port = %d\n", boardctl_port);
  fprintf(stdout, "mcs_udp_port = %d\n", mcs_udp_port);
  fprintf(stdout, "cam_num      = %d\n", cam_num);
  fprintf(stdout, "imu_num      = %d\n", imu_num);
  fprintf(stdout, "gps_num      = %d\n", gps_num);
  fprintf(stdout, "lid_num      = %d\n", lid_num);
  fprintf(stdout, "leap_sec     = %d\n", leap_sec);

  if (!mkdir_path())
  {
    return 0;
  }
  if (!run_status_threads())
  {
    return 0;
  }
  // The node leaves the graph only after the board stop exchange has ended.
  pthread_join(thread_stop_id, nullptr);
  ros::shutdown();
  return 0;
}
