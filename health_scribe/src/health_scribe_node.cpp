// health_scribe, the status monitor node: collects "/device_status_ros_msg" into its own
// device-status registry and prints the status report every second until SIGINT or SIGTERM.
// It makes no directory, serves nothing, writes no file and sends nothing to the board.
#include <common/device_status.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/status_monitor.h>
#include <ros/ros.h>

#include <cstdio>

namespace health_scribe
{
namespace
{
// Its only parameters are the device counts of the report.
using options_t = report_counts_t;

// Reads the private parameters of nh into *opt. False, with a line on standard error, when one
// has the wrong type.
bool read_options(const ros::NodeHandle& nh, options_t* opt)
{
  const options_t def;
  ParamReader params(nh);
  params.get("cam_num", &opt->cam_num, def.cam_num)
      .get("imu_num", &opt->imu_num, def.imu_num)
      .get("gps_num", &opt->gps_num, def.gps_num)
      .get("lid_num", &opt->lid_num, def.lid_num);
  return params.ok();
}

void print_options(const options_t& opt)
{
  fprintf(stdout, "cam_num      = %d\n", opt.cam_num);
  fprintf(stdout, "imu_num      = %d\n", opt.imu_num);
  fprintf(stdout, "gps_num      = %d\n", opt.gps_num);
  fprintf(stdout, "lid_num      = %d\n", opt.lid_num);
}
}  // namespace
}  // namespace health_scribe

int main(int argc, char** argv)
{
  line_buffered_stdout();

  // The stop handling first, then ROS: a signal stops the node through run_flag, never through a
  // ROS shutdown.
  if (!init_node(argc, argv, "imu_data_rcv_node"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  // Local to main, so that it leaves the graph before the client library's globals are gone.
  ros::Subscriber sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());
  device_status_init();

  health_scribe::options_t opt;
  if (!health_scribe::read_options(nh, &opt))
  {
    return 1;
  }
  health_scribe::print_options(opt);

  run_status_threads(opt);  // prints its own failure lines; the exit status is 0 either way
  ros::shutdown();
  return 0;
}
