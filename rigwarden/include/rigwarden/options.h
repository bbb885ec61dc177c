// The device manager's options: its nine private parameters, read once at the start.
#ifndef RIGWARDEN_OPTIONS_H
#define RIGWARDEN_OPTIONS_H

#include <board_wire/mcs_cmd.h>
#include <common/status_monitor.h>
#include <ros/node_handle.h>

#include <string>

namespace rigwarden
{
struct options_t
{
  std::string work_dir;                  // the data root: the work_dir parameter, HOME for "", "~" and "/xxx",
                                         // always absolute (a relative one is taken from the current folder)
  std::string work_dir_given;            // the relative value work_dir was made from; "" when it was absolute
  std::string mcs_ip = MCS_DEFAULT_IP;   // the board's address
  int boardctl_port = MCS_DEFAULT_PORT;  // the board's TCP command port
  int mcs_udp_port = 4001;               // printed only
  int cam_num = 0;                       // 0 to MAX_CAM_NUM
  int imu_num = 0;                       // 0 to MAX_IMU_NUM
  int gps_num = 0;
  int lid_num = 0;
  int leap_sec = 18;  // printed only

  // The device counts of the status report.
  report_counts_t counts() const;
};

// Reads the private parameters of nh into *opt (work_dir "/xxx" when not set) and resolves the
// data root, made absolute against the current folder: every node that asks for the save path
// gets a path that means the same folder wherever it runs. False, with the reason on standard
// error, when a parameter has the wrong type, a port lies outside 1-65535, cam_num outside
// 0-MAX_CAM_NUM, imu_num outside 0-MAX_IMU_NUM, or work_dir needs HOME and HOME is unset or
// empty, or the current folder cannot be read for a relative one: the program then ends with
// status 1.
bool read_options(const ros::NodeHandle& nh, options_t* opt);

// dir made absolute: itself when it begins with "/", else cwd joined with it (a leading "./" and a
// lone "." taken away).
std::string absolute_dir(const std::string& dir, const std::string& cwd);

// Prints the nine "name = value" lines; the work_dir line says the relative value it was made from
// ("work_dir     = /abs/data (given as "data", relative to the current folder)").
void print_options(const options_t& opt);
}  // namespace rigwarden

#endif  // RIGWARDEN_OPTIONS_H
