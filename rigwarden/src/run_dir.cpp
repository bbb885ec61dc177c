#include "rigwarden/run_dir.h"

#include <common/file_util.h>
#include <ros/time.h>

#include <cstdio>
#include <exception>

std::string work_dir;

bool resolve_data_root(const std::string& param, const char* home, std::string* root)
{
  if (param != "" && param != "~" && param != "/xxx")
  {
    *root = param;
    return true;
  }
  if (!home)
  {
    return false;
  }
  *root = home;
  return true;
}

bool mkdir_path()
{
  try
  {
    std::string run_dir = work_dir + "/" + time2str(ros::Time::now());
    work_dir = run_dir;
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
