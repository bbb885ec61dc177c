// fixport, the GPS serial logger: logs a GPS receiver's serial data into the run directory's
// gps/ folder and reports the receiver's state until SIGINT or SIGTERM.
#include <common/device_status_ros_msg.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/serial_capture.h>
#include <ros/ros.h>

#include <cstdio>
#include <string>

#include "fixport/fixport.h"

namespace fixport
{
namespace
{
options_t opts;
capture_log_t capture_log = {};
}  // namespace
}  // namespace fixport

int main(int argc, char** argv)
{
  using namespace fixport;
  line_buffered_stdout();

  // The stop handling first, then ROS: a stop at any moment, also during the wait for the device
  // manager, ends the program.
  if (!init_node(argc, argv, "boardlink"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  if (!read_options(nh, &opts))
  {
    return 1;
  }
  // Local to main, so that it leaves the graph before the client library's globals are gone.
  ros::Publisher pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);

  std::string run_dir;
  switch (get_save_path("camera", &run_dir))
  {
    case SAVE_PATH_STOPPED:
      return 0;
    case SAVE_PATH_FAILED:
      ROS_ERROR("gps get save path failed !!!");
      return 0;
    case SAVE_PATH_OK:
      break;
  }
  opts.work_dir = run_dir + "/gps";

  print_options(opts);

  open_capture_log(&capture_log, opts.work_dir.c_str(), ros::this_node::getName().c_str());

  return run_serial_capture(
      opts.serial_path, [&pub_stat] { announce_gps(pub_stat, opts.gps_id); },
      [&pub_stat](const unsigned char* data, int n)
      { handle_gps_chunk(capture_log.fp_log, data, n, pub_stat, opts.gps_id); },
      true);  // a GPS receiver is read from a terminal only
}
