/*
 * Helpers for starting a listener node: a handler that clears the run flag on SIGINT or SIGTERM, a
 * wait for the save-path service, and a builder for time-stamped log file names. get_save_path
 * returns -1 when stopped while waiting, 0 when the call fails and 1 with the path set.
 */
#include "sync_board/listener_node.h"

#include <common/data_save_path_ros_srv.h>
#include <common/run_flag.h>
#include <ros/ros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{
const char kSavePathService[] = "/rigwarden/data_save_path_srv";
}  // namespace

void stop_run(int /*sig*/) { run_flag.store(0); }

bool install_stop_run()
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = stop_run;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0)
  {
    fprintf(stderr, "signal handler error: %s\n", strerror(errno));
    return false;
  }
  return true;
}

int get_save_path(ros::NodeHandle& nh, const char* name, std::string* path)
{
  // Polled rather than waited for in one call, so that a stop request ends the wait.
  bool said = false;
  // The second argument asks ros::service::exists to print its message only on the first poll, so
  // the 50 ms loop does not repeat it.
  while (!ros::service::exists(kSavePathService, !said))
  {
    said = true;
    if (!read_run_flag() || !ros::ok())
    {
      return -1;
    }
    usleep(50 * 1000);
  }
  ros::ServiceClient client = nh.serviceClient<common::data_save_path_ros_srv>(kSavePathService);
  common::data_save_path_ros_srv srv;
  srv.request.name = name;
  if (!client.call(srv))
  {
    return 0;
  }
  *path = srv.response.path;
  return 1;
}

int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext)
{
  // Each time field is a double rounded with no decimals, e.g. 5.6 prints as "06" and 7 as "0007"
  // in the first field.
  const int n = snprintf(buf, size, "%s/%s_%04.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf%s", dir, prefix, ep[0],
                         ep[1], ep[2], ep[3], ep[4], ep[5], ext);
  // n is the length the name would need, so n >= size means a cut name. The buffer is emptied so
  // that no partial path is used.
  if (n < 0 || static_cast<size_t>(n) >= size)
  {
    if (size > 0)
    {
      buf[0] = '\0';
    }
    return 0;
  }
  return 1;
}
