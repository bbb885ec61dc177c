// Directory creation and time names shared by the recorder and the device manager.
#ifndef COMMON_FILE_UTIL_H
#define COMMON_FILE_UTIL_H

#include <ros/time.h>

#include <string>

// The ROS time as UTC "YYYY-MM-DD-hh-mm-ss"; the fraction of the second is dropped.
std::string time2str(ros::Time t);

// Makes path a directory, creating missing parents first (mode 0775, the umask applies).
// Returns 0 when path is or has become a directory, 1 otherwise. Prints
// "<path> not exists, trying to create it" to standard output for every missing level (deepest
// first) and its failures to standard error. The caller's string is never modified.
int createDirectoryIfNotExists(const char* path);

#endif  // COMMON_FILE_UTIL_H
