// The run directory: one per start of the device manager, named by the UTC time of the start,
// below the data root, with the folders camera/, lidar/, imu/, log/ and gps/. Its path is the
// answer of the service "/rigwarden/data_save_path_srv".
#ifndef RIGWARDEN_RUN_DIR_H
#define RIGWARDEN_RUN_DIR_H

#include <common/data_save_path_ros_srv.h>

#include <string>

// The data root until mkdir_path runs, the run directory (no trailing slash) afterwards.
extern std::string work_dir;

// The data root for the work_dir parameter: "", "~" and "/xxx" mean home (the value of HOME,
// unchanged); any other value is used as it is. False, with *root untouched, when home is needed
// and home is null.
bool resolve_data_root(const std::string& param, const char* home, std::string* root);

// Makes work_dir + "/" + time2str(now) and its five folders (results not examined) and makes
// that path work_dir. False, with the exception's text on standard error, when a standard
// exception is thrown on the way.
bool mkdir_path();

// The service callback: answers work_dir to every caller.
bool save_path_service(common::data_save_path_ros_srv::Request& req, common::data_save_path_ros_srv::Response& res);

#endif  // RIGWARDEN_RUN_DIR_H
