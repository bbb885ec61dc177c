// pulse_scribe, the board sync datagram logger.
#include <common/node_runtime.h>
#include <ros/ros.h>

#include "sync_board/pulse_scribe.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();
  if (!init_node(argc, argv, "pulse_scribe"))  // the stop handling first, then ROS
  {
    return 1;
  }
  int status = 1;  // a parameter of the wrong type: nothing else is done
  {
    ros::NodeHandle nh("~");
    pulse_scribe::options_t opt;
    if (pulse_scribe::read_options(nh, &opt))
    {
      status = pulse_scribe::run(nh, opt);
    }
  }
  ros::shutdown();
  return status;
}
