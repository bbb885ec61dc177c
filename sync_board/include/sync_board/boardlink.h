// boardlink, the board command node: stops the board, announces the board TCP link on
// "/device_status_ros_msg", then starts the board's IMU stream once inertia_tap has reported its
// IMU UDP listener (device type 4) and the camera stream once shutter_clock has reported its
// camera trigger listener (device type 3), each for the streams whose count is in range.
//
// The program's state is file-level globals, set by main before any thread starts. Three threads
// run: the ROS spin thread (every subscriber callback, hence every registry write) and the two
// start threads (registry reads, board commands). run_flag (common/run_flag.h) is read under
// run_flag_mutex_lock and cleared by stop_run, the SIGINT and SIGTERM handler, without that lock. A start thread holds
// boardctl_mutex_lock for the whole of one board command, so the board never has two command
// connections from this node at a time.
//
// Link this library only with common, stream, the board command functions and roscpp: other
// programs' libraries define globals of the same names.
#ifndef SYNC_BOARD_BOARDLINK_H
#define SYNC_BOARD_BOARDLINK_H

#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <common/time_util.h>
#include <ros/ros.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

constexpr int BOARDLINK_PATH_SIZE = 256;  // the command path and the log file's path, NUL included

extern std::string work_dir;   // directory of the log file ("", "~", "/xxx": the home directory)
extern std::string server_ip;  // the board's address
extern int server_port;        // the board's TCP command port
extern int cam_num;            // number of cameras; the camera start thread runs for 1 to 8
extern int imu_num;            // number of IMUs; the IMU start thread runs for 1 to 3
extern int gps_num;            // number of GPS receivers: read and printed only
extern int lid_num;            // number of LiDARs: read and printed only

extern std::mutex boardctl_mutex_lock;         // held for the whole of one board command
extern epoch ep0;                              // UTC time of the start; names the log file
extern char logFileName[BOARDLINK_PATH_SIZE];  // the log file's path ("" when there is none)
extern FILE* fp_log;                           // the text log, null when it is not open
extern ros::Subscriber sub_stat;               // "/device_status_ros_msg", fed to the registry
extern ros::Publisher pub_stat;                // "/device_status_ros_msg", the board TCP link's announcement

// --- pure helpers ---

// The directory a work_dir parameter names: "", "~" and "/xxx" stand for home, anything else for
// itself. False when home is needed but null or empty (*dir is then left alone).
bool resolve_work_dir(const std::string& param, const char* home, std::string* dir);

// Writes "<dir>/boardctl_YYYY_MM_DD_hh_mm_ss.log" of the UTC calendar time ep into out, a buffer
// of size characters. 1 when it fits; 0 otherwise (out then holds "").
int make_log_file_name(char* out, size_t size, const char* dir, const epoch ep);

// --- the node ---

// SIGINT and SIGTERM handler: clears run_flag (without the lock). Nothing is sent to the board.
void stop_run(int signo);

// Installs stop_run for SIGINT and SIGTERM.
void install_stop_run();

// Writes the command path "<server_ip>:<server_port>" into path (BOARDLINK_PATH_SIZE
// characters). False, after printing why, when it does not fit.
bool make_board_path(char* path);

// Builds logFileName from work_dir and ep0, prints "<node name> logFileName = <path>" and opens
// the log with mode "w". usable is false when work_dir could not be resolved; the node then runs
// without a log, as it does when the name does not fit or the file cannot be opened.
void open_log(bool usable);

// Writes the text to the log, when it is open, and flushes it.
void log_text(const char* text);

// Writes the line to standard output and to the log (when open), each copy starting with the
// clock time in seconds since 1970 in brackets, read when that copy is written.
void say_timed(const char* line);

// Sends the board TCP link's announcement (type 1, id 0, status 1) on pub_stat three times,
// pausing 1 s after each.
void announce_board_link();

// The subscriber callback: logs status-1 reports, then hands every report to the registry.
void statusHandler(const common::device_status_ros_msg::ConstPtr& msg);

// Thread bodies; the argument is ignored and the result is null.
void* rosSpinThread(void* arg);     // ros::spinOnce about every millisecond until run_flag is cleared
void* thread_start_imu(void* arg);  // waits for type 4, then start_imu until it succeeds
void* thread_start_cam(void* arg);  // waits for type 3, then start_cam until it succeeds

#endif  // SYNC_BOARD_BOARDLINK_H
