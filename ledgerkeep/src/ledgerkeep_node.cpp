// ledgerkeep, the bag recorder: starts the board, takes the run directory from the device manager
// and records camera images, LiDAR clouds and IMU samples into pairs of bags of 60 s each.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "ledgerkeep/ledger_keep.h"
#include "ledgerkeep/options.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "ledgerkeep"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  ledgerkeep::options_t opt;
  if (!ledgerkeep::read_options(nh, &opt))
  {
    return 1;
  }
  ledgerkeep::print_options(opt);

  auto keeper = std::make_shared<ledgerKeep>(opt);
  std::thread record_thread;
  try
  {
    record_thread = std::thread(&ledgerKeep::record, keeper.get(), std::ref(nh));
  }
  catch (const std::system_error& e)
  {
    fprintf(stderr, "record thread create error: %s\n", e.what());
    return 1;
  }
  // The callbacks run here until a stop (SIGINT, SIGTERM) or a ROS shutdown; then the final write.
  ledgerkeep::spin_until_stop(keeper.get(), &record_thread);
  keeper.reset();
  ros::shutdown();
  return 0;
}
