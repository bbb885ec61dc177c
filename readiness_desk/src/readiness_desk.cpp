/*
 * Keeps the status control node's start permission: a flag guarded by a mutex, which statusHandler
 * sets once the device-status registry holds a board link status above 0, and which
 * device_start_request_service reads for four of its device types. The status query answers from
 * the same registry, whatever type and id it is asked about. readiness_desk_init clears both the
 * registry and the flag, so it must run before any callback.
 */
#include "readiness_desk/readiness_desk.h"

#include <common/device_status.h>
#include <common/node_runtime.h>

#include <cstdio>

namespace readiness_desk
{
bool read_options(const ros::NodeHandle& nh, options_t* opt)
{
  // The defaults come from a fresh options_t, so a parameter that is not set keeps the struct's
  // initial value.
  const options_t def;
  ParamReader params(nh);
  params.get("work_dir", &opt->work_dir, def.work_dir)
      .get("cam_num", &opt->cam_num, def.cam_num)
      .get("imu_num", &opt->imu_num, def.imu_num)
      .get("gps_num", &opt->gps_num, def.gps_num)
      .get("lid_num", &opt->lid_num, def.lid_num);
  return params.ok();
}

void print_options(const options_t& opt)
{
  fprintf(stdout, "work_dir     = %s\n", opt.work_dir.c_str());
  fprintf(stdout, "cam_num      = %d\n", opt.cam_num);
  fprintf(stdout, "imu_num      = %d\n", opt.imu_num);
  fprintf(stdout, "gps_num      = %d\n", opt.gps_num);
  fprintf(stdout, "lid_num      = %d\n", opt.lid_num);
}

int device_can_start = 0;
std::mutex device_can_start_mutex_lock;

void readiness_desk_init()
{
  device_status_init();
  std::lock_guard<std::mutex> guard(device_can_start_mutex_lock);
  device_can_start = 0;
}

void statusHandler(const common::device_status_ros_msg::ConstPtr& msg)
{
  // The report is stored before the board status is read, so a board report above 0 grants the
  // permission within its own call.
  devStatusHandler(DEVICE_STATUS_MSG{msg->type, msg->id, msg->status});

  int boardctl_status = 0;
  // The flag is only ever set to 1 here, so a later board status of 0 or below does not take the
  // permission back.
  if (get_boardctl_status(&boardctl_status) && boardctl_status > 0)
  {
    std::lock_guard<std::mutex> guard(device_can_start_mutex_lock);
    device_can_start = 1;
  }
}

bool device_status_query_service(common::device_status_query_ros_srv::Request& /*req*/,
                                 common::device_status_query_ros_srv::Response& res)
{
  // Preset to 0, so an unsuccessful lookup answers 0; the request's type and id are never read.
  res.status = 0;
  int status = 0;
  if (get_cam_udp_status(&status))
  {
    res.status = status;
  }
  return true;
}

bool device_start_request_service(common::device_start_request_ros_srv::Request& req,
                                  common::device_start_request_ros_srv::Response& res)
{
  switch (req.type)
  {
    case DEV_TYPE_BOARDCTL:
    case DEV_TYPE_IMU:
    case DEV_TYPE_LID:
    case DEV_TYPE_ODO:
    case DEV_TYPE_GPS:
      res.status = 1;
      break;
    case DEV_TYPE_MCS_UDP:
    case DEV_TYPE_CAM_UDP:
    case DEV_TYPE_IMU_UDP:
    case DEV_TYPE_CAM:
    {
      std::lock_guard<std::mutex> guard(device_can_start_mutex_lock);
      // Read under the lock because statusHandler may write the flag from another thread.
      res.status = device_can_start;
      break;
    }
    default:
      // Every other type, negative and extreme values included, is refused.
      res.status = 0;
      break;
  }
  return true;
}
}  // namespace readiness_desk
