#include "rigwarden/run_dir.h"

#include <common/file_util.h>
#include <ros/time.h>

#include <cstdio>
#include <exception>

namespace rigwarden
{
std::string work_dir;

bool mkdir_path(const std::string& data_root)
{
  try
  {
    work_dir = data_root + "/" + time2str(ros::Time::now());
    createDirectoryIfNotExists(work_dir.c_str());
    for (const char* folder : {"camera/", "lidar/", "imu/", "log/", "gps/"})
    {
      createDirectoryIfNotExists((work_dir + "/" + folder).c_str());
    }
  }
  catch (const std::exception& e)
  {
    fprintf(stderr, "%s\n", e.what());
    return false;
  }
  return true;
}

bool save_path_service(common::data_save_path_ros_srv::Request& /*req*/, common::data_save_path_ros_srv::Response& res)
{
  res.path = work_dir;
  return true;
}
}  // namespace rigwarden
