// The device-status monitoring that the device manager (rigwarden) and the status monitor node
// (health_scribe) share: the status callback feeding this process's registry, the report thread,
// and the two threads run together until the run flag (common/run_flag.h) is cleared.
#ifndef COMMON_STATUS_MONITOR_H
#define COMMON_STATUS_MONITOR_H

#include <common/device_status_ros_msg.h>

// Device counts handed to the report.
struct report_counts_t
{
  int cam_num = 0;  // camera rows shown
  int imu_num = 0;  // not shown (the report has no IMU block)
  int gps_num = 0;  // GPS receiver rows shown
  int lid_num = 0;  // LiDAR rows shown
};

// Copies the message into a DEVICE_STATUS_MSG and hands it to devStatusHandler.
void statusHandler(const common::device_status_ros_msg::ConstPtr& msg);

// Prints the status report at once and then every second until run_flag is cleared (a stop ends
// the pause at once). arg points to the report_counts_t, which outlives the thread.
void* thread_report_status(void* arg);

// Starts the report thread, then the spin thread (rosSpinThread of common/node_runtime.h), and
// waits until both have ended. False when one cannot be started, after
// " report status thread create error" or "rosSpinThread thread create error" on standard output
// (a report thread already started is stopped and joined first).
bool run_status_threads(const report_counts_t& counts);

#endif  // COMMON_STATUS_MONITOR_H
