// wireport, the board serial text logger: logs the board's serial text with the computer's
// clock time in front of every chunk, until SIGINT or SIGTERM.
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/serial_capture.h>
#include <ros/ros.h>

#include <string>

#include "sync_board/wireport.h"

namespace wireport
{
namespace
{
options_t opts;
std::string work_dir;  // the log's folder: opts.work_dir with the home directory put in
capture_log_t capture_log = {};
}  // namespace
}  // namespace wireport

int main(int argc, char** argv)
{
  using namespace wireport;
  line_buffered_stdout();

  if (!init_node(argc, argv, "wireport"))  // the stop handling first, then ROS
  {
    return 1;
  }
  ros::NodeHandle nh("~");
  if (!read_options(nh, &opts))
  {
    return 1;
  }
  print_options(opts);
  if (!work_dir_from_home(opts.work_dir, &work_dir))
  {
    return 1;
  }

  if (!open_wireport_log(&capture_log, work_dir))
  {
    return 1;
  }

  return run_serial_capture(opts.serial_path, nullptr,
                            [](const unsigned char* data, int n)
                            { handle_wireport_chunk(capture_log.fp_log, data, n); });
}
