// The GPS serial logger fixport: asks the device manager for the run directory, writes every
// byte read from the receiver's serial port unchanged into a log in its gps/ folder and reports
// the receiver on "/device_status_ros_msg" (type 9, id gps_id).
#ifndef FIXPORT_FIXPORT_H
#define FIXPORT_FIXPORT_H

#include <ros/ros.h>

#include <atomic>
#include <cstdio>
#include <string>

// Outcome of get_save_path.
enum save_path_result
{
  SAVE_PATH_OK,       // *path holds the run directory
  SAVE_PATH_FAILED,   // the call failed, or ROS shut down while waiting
  SAVE_PATH_STOPPED,  // flag was cleared while waiting
};

// Waits without a time limit for "/rigwarden/data_save_path_srv", then calls it once with the
// name "camera" through a non-persistent client. The wait ends early when flag (the program's
// run_flag) is cleared.
save_path_result get_save_path(const std::atomic<unsigned char>& flag, std::string* path);

// A GPS receiver index 0 to 3.
bool gps_id_valid(int gps_id);

// Publishes {9, gps_id, status} when pub is valid; does nothing otherwise.
void publish_gps_status(const ros::Publisher& pub, int gps_id, int status);

// Status 1 three times, one second apart; a cleared flag ends it early.
void announce_gps(const ros::Publisher& pub, int gps_id, const std::atomic<unsigned char>& flag);

// One chunk read from the port: its n bytes into the log (when open), flushed, then status 2.
void handle_gps_chunk(FILE* fp_log, const unsigned char* data, int n, const ros::Publisher& pub, int gps_id);

#endif  // FIXPORT_FIXPORT_H
