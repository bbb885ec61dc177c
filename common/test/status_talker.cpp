// Publishes device_status_ros_msg {type 4, id <argv[1]>, status 2} ten times a second.
#include <common/device_status_ros_msg.h>
#include <ros/ros.h>

#include <cstdlib>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "status_talker_cpp");
  // ros::init runs before the check and may remove its own remapping arguments from argv, so argc
  // counts only the remaining ones.
  if (argc < 2)
  {
    fprintf(stderr, "usage: status_talker <id>\n");
    return 2;
  }
  ros::NodeHandle nh;
  ros::Publisher pub = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  common::device_status_ros_msg m;
  m.type = 4;
  // atoi gives 0 for a non-numeric argument, so such an id is reported as device 0.
  m.id = atoi(argv[1]);
  m.status = 2;
  ros::Rate rate(10);
  while (ros::ok())
  {
    pub.publish(m);
    rate.sleep();
  }
  return 0;
}
