// The run directory: one per start of the device manager, named by the UTC time of the start,
// below the data root, with the folders camera/, lidar/, imu/, log/ and gps/. Its path is the
// answer of the service "/rigwarden/data_save_path_srv".
#ifndef RIGWARDEN_RUN_DIR_H
#define RIGWARDEN_RUN_DIR_H

#include <common/data_save_path_ros_srv.h>

#include <string>

namespace rigwarden
{
// The run directory (no trailing slash) once mkdir_path has named it; the service's answer.
extern std::string work_dir;

// Makes work_dir = data_root + "/" + time2str(now) and its five folders. When the run directory
// cannot be made or written in, says so on standard error, with the reason, at the start:
//   " error, run directory <dir> is unusable: <reason>; it is still answered, but no node can write there"
// (else one line " error, run folder <dir>/<folder>/ is unusable: <reason>" for each such folder);
// true all the same: the service answers the path as it always does. False, with the exception's
// text on standard error and work_dir untouched, when a standard exception is thrown while naming
// it; false too when one is thrown while making it.
bool mkdir_path(const std::string& data_root);

// The service callback: answers work_dir to every caller.
bool save_path_service(common::data_save_path_ros_srv::Request& req, common::data_save_path_ros_srv::Response& res);
}  // namespace rigwarden

#endif  // RIGWARDEN_RUN_DIR_H
