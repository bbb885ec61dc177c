// boardlink, the board command node: stops the board, announces the board TCP link and starts
// the board's IMU and camera streams once inertia_tap and shutter_clock report ready.
#include <common/device_status_ros_msg.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include "sync_board/boardlink.h"

int main(int argc, char** argv)
{
  line_buffered_stdout();

  // The stop handling comes first: a signal during the start stops this node through run_flag,
  // never through a ROS shutdown.
  if (!init_node(argc, argv, "boardlink"))
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  if (!boardlink::read_options(nh, &boardlink::opts))
  {
    return 1;
  }
  boardlink::sub_stat =
      nh.subscribe("/device_status_ros_msg", 1000, boardlink::statusHandler, ros::TransportHints().tcpNoDelay());
  boardlink::pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  boardlink::print_options(boardlink::opts);

  const int status = boardlink::run();
  ros::shutdown();
  return status;
}
