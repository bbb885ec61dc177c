// The GPS serial logger fixport: asks the device manager for the run directory, writes every
// byte read from the receiver's serial port unchanged into a log in its gps/ folder and reports
// the receiver on "/device_status_ros_msg" (type 9, id gps_id).
#ifndef FIXPORT_FIXPORT_H
#define FIXPORT_FIXPORT_H

#include <ros/ros.h>

#include <cstdio>
#include <string>

namespace fixport
{
// The program's parameters.
struct options_t
{
  std::string work_dir;     // the parameter has no effect: main replaces it by the run directory's gps/ folder
  std::string serial_path;  // the receiver's serial port ("<device>[:<bit rate>]")
  int gps_id = -1;          // the receiver's index, 0 to 3
};

// Reads the private parameters work_dir ("/xxx"), serial_path ("") and gps_id (-1). False when
// one was refused for its type, or gps_id is no receiver slot 0 to MAX_GPS_NUM - 1 (unset
// included): the line is on standard error, and the program then ends with 1.
bool read_options(const ros::NodeHandle& nh, options_t* opts);

// Prints the three lines "work_dir     = ...", "serial_path  = ..." and "gps_id       = ...".
void print_options(const options_t& opts);

// Publishes {9, gps_id, status} when pub is valid; does nothing otherwise.
void publish_gps_status(const ros::Publisher& pub, int gps_id, int status);

// Status 1 three times, one second apart; a stop (run_flag cleared) ends it at once.
void announce_gps(const ros::Publisher& pub, int gps_id);

// One chunk read from the port: its n bytes into the log (when open) as one whole record (a
// failing log is reported and the chunks lost counted; see RecordWriter), then status 2.
void handle_gps_chunk(FILE* fp_log, const unsigned char* data, int n, const ros::Publisher& pub, int gps_id);
}  // namespace fixport

#endif  // FIXPORT_FIXPORT_H
