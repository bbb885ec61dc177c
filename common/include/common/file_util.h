// Directory creation and time names shared by the recorder and the device manager.
#ifndef COMMON_FILE_UTIL_H
#define COMMON_FILE_UTIL_H

#include <ros/time.h>

#include <string>

// The ROS time as UTC "YYYY-MM-DD-hh-mm-ss"; the fraction of the second is dropped.
std::string time2str(ros::Time t);

// Makes path a directory, creating missing parents first (mode 0775, the umask applies).
// Returns 0 when path is or has become a directory, 1 otherwise; a level that another process
// made between the check and mkdir (EEXIST, a directory when looked at again) counts as made
// here, so several processes may make the same path at once. Prints
// "<path> not exists, trying to create it" to standard output for every missing level (deepest
// first). Every failure prints its reason to standard error, at the level that failed:
//   "<path> exists but is not a directory"            a file (or other non-directory) is there
//   "<path> is not a directory path"                  a component above it is not a directory
//   "stat <path>: <reason>"                           it cannot be looked at (a name too long, a
//                                                     folder that may not be searched, ...)
//   "Failed to create folder <path>"                  mkdir failed; followed by
//   "mkdir <path>: <reason>"                          its reason (permission, read-only file
//                                                     system, no space, ...)
// each ending in " \n"; <reason> is the system's text for the error. After a failure errno holds
// that error (ENOTDIR for a non-directory that is there, EINVAL for a null path). The caller's
// string is never modified.
int createDirectoryIfNotExists(const char* path);

#endif  // COMMON_FILE_UTIL_H
