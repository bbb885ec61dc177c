// boardlink, the board command node: stops the board, announces the board TCP link on
// "/device_status_ros_msg", then starts the board's IMU stream once inertia_tap has reported its
// IMU UDP listener (device type 4) and the camera stream once shutter_clock has reported its
// camera trigger listener (device type 3), each for the streams whose count is in range.
//
// The program's state is in namespace boardlink, set by main before any thread starts. Three
// threads run: the ROS spin thread of the node runtime (every subscriber callback, hence every
// registry write) and the two start threads (registry reads, board commands). run_flag
// (common/run_flag.h) is read under run_flag_mutex_lock and cleared by the runtime's stop
// handling; every pause of this node ends at once at a stop. A start thread holds
// boardctl_mutex_lock for the whole of one board command, so the board never has two command
// connections from this node at a time.
#ifndef SYNC_BOARD_BOARDLINK_H
#define SYNC_BOARD_BOARDLINK_H

#include <common/device_status_ros_msg.h>
#include <common/time_util.h>
#include <ros/ros.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace boardlink
{
constexpr int BOARDLINK_PATH_SIZE = 256;  // the command path and the log file's path, NUL included

// The program's parameters.
struct options_t
{
  std::string work_dir;    // the log's folder: the parameter ("", "~", "/xxx": the home directory) with
                           // the home directory put in; the parameter itself when HOME is not set
  bool log_usable = true;  // false when work_dir needs HOME and HOME is unset or empty: no log
  std::string server_ip;   // the board's address
  int server_port = 0;     // the board's TCP command port
  int cam_num = 0;         // number of cameras; the camera start thread runs for 1 to 8
  int imu_num = 0;         // number of IMUs; the IMU start thread runs for 1 to 3
  int gps_num = 0;         // number of GPS receivers: read and printed only
  int lid_num = 0;         // number of LiDARs: read and printed only
};

extern options_t opts;                         // set by main before any thread starts
extern std::mutex boardctl_mutex_lock;         // held for the whole of one board command
extern epoch ep0;                              // UTC time of the start; names the log file
extern char logFileName[BOARDLINK_PATH_SIZE];  // the log file's path ("" when there is none)
extern FILE* fp_log;                           // the text log, null when it is not open
extern ros::Subscriber sub_stat;               // "/device_status_ros_msg", fed to the registry
extern ros::Publisher pub_stat;                // "/device_status_ros_msg", the board TCP link's announcement

// Reads the private parameters work_dir ("/xxx"), server_ip (the board's built-in address),
// server_port (its command port), cam_num, imu_num, gps_num and lid_num (0) and resolves work_dir.
// False when one was refused, each with one line on standard error: for its type, or for its
// value ("<node> error, parameter <name> must be <what is expected>, but it is <value>"): a
// server_ip that is no IPv4 address or host name (board_host_syntax_ok) or a host name that does
// not resolve, a server_port outside 1-65535, a cam_num outside 0-8 or an imu_num outside 0-3
// (0: that stream is not started). The program then ends with 1, having sent nothing.
bool read_options(const ros::NodeHandle& nh, options_t* o);

// True when text can be the board's address: a dotted IPv4 address other than 0.0.0.0, or a host
// name (labels of letters, digits and inner hyphens, at most 63 characters each and 253 in all,
// the last not all digits). Nothing is looked up.
bool board_host_syntax_ok(const std::string& text);

// Prints " work_dir "<param>" means the home directory, but HOME is not set: no log" when the log
// cannot be used, then the seven lines "work_dir     = ..." to "lid_num      = ...".
void print_options(const options_t& o);

// Writes the command path "<server_ip>:<server_port>" into path (BOARDLINK_PATH_SIZE
// characters). False, after printing why, when it does not fit.
bool make_board_path(char* path);

// Builds logFileName from opts.work_dir and ep0, creates the log (never over an existing file: the
// name with a counter "_2", "_3", ... when another log holds it; open_new_log) and prints
// "<node name> logFileName = <path>" with the name taken. Without opts.log_usable the node runs without a log, as it
// does when the name does not fit or the file cannot be opened.
void open_log();

// Writes the text to the log, when it is open, as one whole record (a failing log is reported and
// the lines lost counted; see RecordWriter).
void log_text(const char* text);

// Writes the line to standard output and to the log (when open), each copy starting with the
// clock time in seconds since 1970 in brackets, read when that copy is written.
void say_timed(const char* line);

// Sends the board TCP link's announcement (type 1, id 0, status 1) on pub_stat three times,
// pausing 1 s after each (a stop ends the pauses).
void announce_board_link();

// The subscriber callback: logs status-1 reports, then hands every report to the registry.
void statusHandler(const common::device_status_ros_msg::ConstPtr& msg);

// Thread bodies; the argument is ignored and the result is null.
void* thread_start_imu(void* arg);  // waits for type 4, then start_imu until it succeeds
void* thread_start_cam(void* arg);  // waits for type 3, then start_cam until it succeeds
// The status subscription's callbacks until the stop (spin_while_running of common/node_runtime.h),
// holding the node handle "tarlow_veltrane"; a ROS shutdown alone does not end it.
void* rosSpinThread(void* arg);

// Everything after the options, the subscriber, the publisher and the stop handling: the log, the
// registry, the board stop, the announcement, then the spin thread and the two start threads
// until they have ended. A stop that came before the board stop ends it there, with nothing sent.
// The exit status (0).
int run();
}  // namespace boardlink

#endif  // SYNC_BOARD_BOARDLINK_H
