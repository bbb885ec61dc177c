// The device-status monitoring that the device manager and the status monitor node share: the
// status callback feeding this process's registry, the report thread and the ROS spin thread,
// with the run flag that stops both threads.
#ifndef RIGWARDEN_STATUS_MONITOR_H
#define RIGWARDEN_STATUS_MONITOR_H

#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>

// Device counts handed to the report.
extern int cam_num;
extern int imu_num;
extern int gps_num;
extern int lid_num;

// Copies the message into a DEVICE_STATUS_MSG and hands it to devStatusHandler.
void statusHandler(const common::device_status_ros_msg::ConstPtr& msg);

// Prints the status report at once and then about every second until run_flag is cleared.
void* thread_report_status(void* arg);

// Runs the ROS callbacks of the node (status messages, service calls) about every millisecond
// until run_flag is cleared or the node is shut down.
void* rosSpinThread(void* arg);

// Starts the report thread, then the spin thread, and waits until both have ended. False when
// one cannot be started, after " report status thread create error" or
// "rosSpinThread thread create error" on standard output (a report thread already started is
// left to the program's end).
bool run_status_threads();

#endif  // RIGWARDEN_STATUS_MONITOR_H
