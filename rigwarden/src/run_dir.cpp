#include "rigwarden/run_dir.h"

#include <common/file_util.h>
#include <ros/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace rigwarden
{
std::string work_dir;

namespace
{
// Makes dir (createDirectoryIfNotExists, which prints its own lines). "" when dir is a directory
// this process may write in, else the reason why not.
std::string make_usable(const std::string& dir)
{
  if (createDirectoryIfNotExists(dir.c_str()) != 0)
  {
    return strerror(errno);
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0)
  {
    return strerror(errno);  // a read-only file system, a folder of another user, ...
  }
  return "";
}
}  // namespace

bool mkdir_path(const std::string& data_root)
{
  try
  {
    work_dir = data_root + "/" + time2str(ros::Time::now());
    const std::string why = make_usable(work_dir);
    if (!why.empty())
    {
      fprintf(stderr, " error, run directory %s is unusable: %s; it is still answered, but no node can write there\n",
              work_dir.c_str(), why.c_str());
    }
    for (const char* folder : {"camera/", "lidar/", "imu/", "log/", "gps/"})
    {
      const std::string path = work_dir + "/" + folder;
      const std::string folder_why = make_usable(path);
      if (why.empty() && !folder_why.empty())  // the run directory's own line says it already
      {
        fprintf(stderr, " error, run folder %s is unusable: %s\n", path.c_str(), folder_why.c_str());
      }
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
