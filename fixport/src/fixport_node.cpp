// fixport, the GPS serial logger: logs a GPS receiver's serial data into the run directory's
// gps/ folder and reports the receiver's state until SIGINT or SIGTERM.
#include <common/device_status_ros_msg.h>
#include <ros/ros.h>

#include <cstdio>
#include <string>

#include "fixport/fixport.h"
#include "fixport/serial_capture.h"

namespace
{
std::string work_dir;
std::string serial_path;
int gps_id = -1;
capture_log_t capture_log = {};
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "boardlink");
  ros::NodeHandle nh("~");
  // Local to main, so that it leaves the graph before the client library's globals are gone.
  ros::Publisher pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  nh.param<std::string>("work_dir", work_dir, "/xxx");
  nh.param<std::string>("serial_path", serial_path, "");
  nh.param("gps_id", gps_id, -1);

  // In place before the wait for the device manager, so that a stop during that wait ends the
  // program too.
  install_stop_run();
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

  open_capture_log(&capture_log, work_dir.c_str(), ros::this_node::getName().c_str());

  return run_serial_capture(
      serial_path, [&pub_stat] { announce_gps(pub_stat, gps_id, run_flag); },
      [&pub_stat](const unsigned char* data, int n)
      { handle_gps_chunk(capture_log.fp_log, data, n, pub_stat, gps_id); });
}
