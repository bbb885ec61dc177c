// The device manager's options: its nine private parameters, read once at the start.
#ifndef RIGWARDEN_OPTIONS_H
#define RIGWARDEN_OPTIONS_H

#include <common/mcs_cmd.h>
#include <common/status_monitor.h>
#include <ros/node_handle.h>

#include <string>

namespace rigwarden
{
struct options_t
{
  std::string work_dir;                  // the data root: the work_dir parameter, HOME for "", "~" and "/xxx"
  std::string mcs_ip = MCS_DEFAULT_IP;   // the board's address
  int boardctl_port = MCS_DEFAULT_PORT;  // the board's TCP command port
  int mcs_udp_port = 4001;               // printed only
  int cam_num = 0;
  int imu_num = 0;
  int gps_num = 0;
  int lid_num = 0;
  int leap_sec = 18;  // printed only

  // The device counts of the status report.
  report_counts_t counts() const;
};

// Reads the private parameters of nh into *opt (work_dir "/xxx" when not set) and resolves the
// data root. False, with the reason on standard error, when a parameter has the wrong type or
// work_dir needs HOME and HOME is unset or empty: the program then ends with status 1.
bool read_options(const ros::NodeHandle& nh, options_t* opt);

// Prints the nine "name = value" lines.
void print_options(const options_t& opt);
}  // namespace rigwarden

#endif  // RIGWARDEN_OPTIONS_H
