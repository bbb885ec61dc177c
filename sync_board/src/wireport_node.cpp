// wireport, the board serial text logger: logs the board's serial text with the computer's
// clock time in front of every chunk, until SIGINT or SIGTERM.
#include <fixport/serial_capture.h>
#include <ros/ros.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync_board/wireport.h"

namespace
{
std::string work_dir;
std::string serial_path;
capture_log_t capture_log = {};
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log or pipe as they are printed

  ros::init(argc, argv, "wireport");
  ros::NodeHandle nh("~");
  nh.param<std::string>("work_dir", work_dir, "/xxx");
  nh.param<std::string>("serial_path", serial_path, "");
  fprintf(stdout, "work_dir     = %s\n", work_dir.c_str());
  fprintf(stdout, "serial_path  = %s\n", serial_path.c_str());

  const std::string work_dir_param = work_dir;
  if (!wireport_log_dir(work_dir_param, getenv("HOME"), &work_dir))
  {
    fprintf(stderr, "work_dir \"%s\" means the home directory, but HOME is not set: set HOME or give work_dir a path\n",
            work_dir_param.c_str());
    return 1;
  }

  open_capture_log(&capture_log, work_dir.c_str(), ros::this_node::getName().c_str());

  install_stop_run();
  return run_serial_capture(serial_path, nullptr,
                            [](const unsigned char* data, int n)
                            { handle_wireport_chunk(capture_log.fp_log, data, n); });
}
