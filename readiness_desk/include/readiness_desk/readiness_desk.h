// The status control node readiness_desk: keeps a device-status registry fed from
// "/device_status_ros_msg" and answers the device-status query and the start-permission request.
// Device types 2 to 5 may start once the board TCP link has reported a status above 0; that
// permission is kept until the program ends.
#ifndef READINESS_DESK_READINESS_DESK_H
#define READINESS_DESK_READINESS_DESK_H

#include <common/device_start_request_ros_srv.h>
#include <common/device_status_query_ros_srv.h>
#include <common/device_status_ros_msg.h>
#include <ros/node_handle.h>

#include <mutex>
#include <string>

namespace readiness_desk
{
// The private parameters, printed only.
struct options_t
{
  std::string work_dir = "/xxx";
  int cam_num = 0;
  int imu_num = 0;
  int gps_num = 0;
  int lid_num = 0;
};

// Reads the private parameters of nh into *opt. False, with a line on standard error, when one
// has the wrong type: the program then ends with status 1.
bool read_options(const ros::NodeHandle& nh, options_t* opt);

// Prints the five "name = value" lines.
void print_options(const options_t& opt);

// Start permission of device types 2 to 5: 0 until granted, then 1 for good.
extern int device_can_start;
extern std::mutex device_can_start_mutex_lock;

// Makes the registry ready and withholds the start permission. Call once before any callback.
void readiness_desk_init();

// Stores the report in the registry, then grants the start permission when the registry holds a
// board TCP link status above 0.
void statusHandler(const common::device_status_ros_msg::ConstPtr& msg);

// Answers the camera trigger listener's status (0 before it reported) for any type and id.
bool device_status_query_service(common::device_status_query_ros_srv::Request& req,
                                 common::device_status_query_ros_srv::Response& res);

// Answers 1 for types 1 and 6 to 9, the start permission for types 2 to 5, 0 for any other type.
bool device_start_request_service(common::device_start_request_ros_srv::Request& req,
                                  common::device_start_request_ros_srv::Response& res);
}  // namespace readiness_desk

#endif  // READINESS_DESK_READINESS_DESK_H
