/*
 * Reads the logger's parameters, opens its capture log in the work folder, and writes each serial
 * chunk there behind the computer's clock time. With no open file, handle_wireport_chunk drops
 * chunks, so open_wireport_log must succeed first.
 */
#include "sync_board/wireport.h"

#include <common/node_runtime.h>
#include <common/serial_capture.h>
#include <common/time_util.h>
#include <ros/this_node.h>

#include <cerrno>
#include <cstring>

namespace wireport
{
namespace
{
RecordWriter wireport_log_writer;  // the chunks of the program's one log, each written whole
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* opts)
{
  ParamReader params(nh);
  params.get("work_dir", &opts->work_dir, "/xxx").get("serial_path", &opts->serial_path, "");
  return params.ok();
}

void print_options(const options_t& opts)
{
  fprintf(stdout, "work_dir     = %s\n", opts.work_dir.c_str());
  fprintf(stdout, "serial_path  = %s\n", opts.serial_path.c_str());
}

bool open_wireport_log(capture_log_t* log, const std::string& dir)
{
  // Cleared so the errno read after open_capture_log comes only from that call.
  errno = 0;
  open_capture_log(log, dir.c_str(), ros::this_node::getName().c_str());
  const int err = errno;
  if (log->fp_log || !log->logFileName[0])
  {
    return true;  // open, or a name too long (said by open_capture_log)
  }
  fprintf(stderr, "%s error, work_dir \"%s\" cannot hold the log: %s\n", ros::this_node::getName().c_str(), dir.c_str(),
          strerror(err));
  return false;
}

std::string format_wireport_chunk(double t, const unsigned char* data, int n)
{
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "[%.3lf] ", t);
  // strnlen stops at the first zero byte within n, so what follows it is dropped. For example, t =
  // 12.3456 with data "ab\0c" and n = 4 gives "[12.346] ab". An n of 0 or less gives the prefix
  // alone.
  const size_t len = n > 0 ? strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(n)) : 0;
  return std::string(prefix) + std::string(reinterpret_cast<const char*>(data), len);
}

void handle_wireport_chunk(FILE* fp_log, const unsigned char* data, int n)
{
  if (!fp_log)
  {
    return;
  }
  const std::string text = format_wireport_chunk(timeget_syssec(), data, n);
  write_capture_record(&wireport_log_writer, fp_log, text.data(), text.size());
}
}  // namespace wireport
