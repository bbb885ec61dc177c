// rigwarden, the device manager: makes the run directory, answers the data-save-path service,
// prints the device-status report every second and stops the board on SIGINT or SIGTERM.
#include <common/device_status.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/status_monitor.h>
#include <ros/ros.h>

#include "rigwarden/options.h"
#include "rigwarden/run_dir.h"
#include "rigwarden/stop_mcs.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();

  // The stop handling first, then ROS: signals taken from here on are kept until the stop thread
  // runs, which carries them out with the board address read.
  if (!init_node(argc, argv, "boardlink"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  // Local to main, so it is released before the ROS client library's own globals at exit.
  ros::Subscriber sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, statusHandler, ros::TransportHints().tcpNoDelay());
  ros::ServiceServer service = nh.advertiseService(SAVE_PATH_SERVICE, rigwarden::save_path_service);
  device_status_init();

  rigwarden::options_t opt;
  if (!rigwarden::read_options(nh, &opt))
  {
    return 1;
  }
  // One stop exchange per signal, also for the signals taken so far, with the board address just read.
  if (!start_stop_thread(
          [&opt](int /*signo*/)
          {
            clear_run_flag();
            rigwarden::stop_mcs(opt.mcs_ip, opt.boardctl_port);
          }))
  {
    return 0;
  }
  rigwarden::print_options(opt);

  if (rigwarden::mkdir_path(opt.work_dir))
  {
    run_status_threads(opt.counts());  // prints its own failure lines; the exit status is 0 either way
  }
  // The node leaves the graph only after every stop exchange has ended; a signal that comes while it
  // leaves still gets its exchange.
  finish_stop_thread([] { ros::shutdown(); });
  return 0;
}
