// fixport, the GPS serial logger: logs a GPS receiver's serial data into the run directory's
// gps/ folder and reports the receiver's state until SIGINT or SIGTERM.
#include <common/device_status_ros_msg.h>
#include <common/time_util.h>
#include <ros/ros.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "fixport/fixport.h"
#include "fixport/serial_capture.h"

namespace
{
std::string work_dir;
std::string serial_path;
int gps_id = -1;
ros::Publisher pub_stat;
std::atomic<bool> run_flag{false};
epoch ep0 = {0};
char logFileName[LOG_FILE_NAME_SIZE] = "";
FILE* fp_log = nullptr;

void stop_run(int /*signo*/)
{
  run_flag = false;
  capture_wake();
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  // Every way out of main leaves the ROS graph while the client library is still whole, before
  // the globals are destroyed.
  struct LeaveGraph
  {
    ~LeaveGraph()
    {
      pub_stat.shutdown();
      ros::shutdown();
    }
  } leave_graph;
  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  nh.param<std::string>("work_dir", work_dir, "/xxx");
  nh.param<std::string>("serial_path", serial_path, "");
  nh.param("gps_id", gps_id, -1);

  // The stop handling replaces the ROS client library's SIGINT handling; it is in place before
  // the wait for the device manager, so that a stop during that wait ends the program too.
  run_flag = true;
  capture_wake_init();
  std::signal(SIGINT, stop_run);
  std::signal(SIGTERM, stop_run);

  std::string run_dir;
  switch (get_save_path(run_flag, &run_dir))
  {
    case SAVE_PATH_STOPPED:
      return 0;
    case SAVE_PATH_FAILED:
      ROS_ERROR("gps get save path failed !!!");
      return 0;
    case SAVE_PATH_OK:
      break;
  }
  work_dir = run_dir + "/gps";

  fprintf(stdout, "work_dir     = %s\n", work_dir.c_str());
  fprintf(stdout, "serial_path  = %s\n", serial_path.c_str());
  fprintf(stdout, "gps_id       = %d\n", gps_id);
  if (!gps_id_valid(gps_id))
  {
    printf(" error, invalid gps_id = %d\n", gps_id);
    return 0;
  }

  timeget(ep0);
  fp_log = open_capture_log(logFileName, work_dir.c_str(), ros::this_node::getName().c_str(), ep0);

  char msg[SERIAL_READ_BUFFER_SIZE] = "";
  static unsigned char buff[SERIAL_READ_BUFFER_SIZE];
  serial_t* port = openserial(serial_path.c_str(), SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg);
  if (!port)
  {
    printf("open serial error, %s, msg = %s\n", serial_path.c_str(), msg);
    return -1;
  }
  announce_gps(pub_stat, gps_id, run_flag);
  serial_capture_loop(port, run_flag, buff, msg,
                      [](const unsigned char* data, int n) { handle_gps_chunk(fp_log, data, n, pub_stat, gps_id); });
  closeserial(port);
  return 0;
}
