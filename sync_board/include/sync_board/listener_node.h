// Pieces shared by the board's UDP listener programs (inertia_tap, shutter_clock, pulse_scribe):
// their stop handling and their one call of the device manager's save-path service.
#ifndef SYNC_BOARD_LISTENER_NODE_H
#define SYNC_BOARD_LISTENER_NODE_H

#include <common/time_util.h>
#include <ros/node_handle.h>

#include <cstddef>
#include <string>

// SIGINT and SIGTERM handler: clears run_flag (common/run_flag.h) by an atomic store.
void stop_run(int sig);

// Installs stop_run for SIGINT and SIGTERM (replacing the ROS client library's SIGINT handling).
// False, with the reason on standard error, when that fails.
bool install_stop_run();

// Waits without a time limit for "/rigwarden/data_save_path_srv" and calls it once with name.
// 1 with the answer in *path; 0 when the call failed; -1 when run_flag was cleared (or ROS shut
// down) while waiting, so that a stop request ends the wait.
int get_save_path(ros::NodeHandle& nh, const char* name, std::string* path);

// "<dir>/<prefix>_YYYY_MM_DD_hh_mm_ss<ext>" from ep ("%04.0lf" for the year, "%02.0lf" for the
// others: a second of 59.5 or more prints as 60). 1 when it fits size bytes; 0 otherwise, with
// buf left empty.
int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext);

#endif  // SYNC_BOARD_LISTENER_NODE_H
