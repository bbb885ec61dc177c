// wireport, the board serial text logger: logs the board's serial text with the computer's
// clock time in front of every chunk, until SIGINT or SIGTERM.
#include <common/time_util.h>
#include <fixport/serial_capture.h>
#include <ros/ros.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync_board/wireport.h"

namespace
{
std::string work_dir;
std::string serial_path;
std::atomic<bool> run_flag{false};
epoch ep0 = {0};
char logFileName[LOG_FILE_NAME_SIZE] = "";
FILE* fp_log = nullptr;

void stop_run(int /*signo*/)
{
  run_flag = false;
  capture_wake();
}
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

  timeget(ep0);
  fp_log = open_capture_log(logFileName, work_dir.c_str(), ros::this_node::getName().c_str(), ep0);

  run_flag = true;
  capture_wake_init();
  std::signal(SIGINT, stop_run);
  std::signal(SIGTERM, stop_run);

  char msg[SERIAL_READ_BUFFER_SIZE] = "";
  static unsigned char buff[SERIAL_READ_BUFFER_SIZE];
  serial_t* port = openserial(serial_path.c_str(), SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg);
  if (!port)
  {
    printf("open serial error, %s, msg = %s\n", serial_path.c_str(), msg);
    return -1;
  }
  serial_capture_loop(port, run_flag, buff, msg,
                      [](const unsigned char* data, int n) { handle_wireport_chunk(fp_log, data, n); });
  closeserial(port);
  ros::shutdown();
  return 0;
}
