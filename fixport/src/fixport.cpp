/*
 * Holds the GPS logger's parameter reading and status reporting. read_options fills options_t
 * through ParamReader, with gps_id checked against the receiver slots. announce_gps sends start
 * status before reading begins. handle_gps_chunk, called for every serial chunk, writes it through
 * the file-wide RecordWriter and then reports the receiver active. Every report goes through
 * publish_gps_status, which skips an invalid publisher.
 */
#include "fixport/fixport.h"

#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/serial_capture.h>

namespace fixport
{
namespace
{
const int kAnnouncePauseMs = 1000;
RecordWriter gps_log_writer;  // the chunks of the program's one log, each written whole
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* opts)
{
  ParamReader params(nh);
  params.get("work_dir", &opts->work_dir, "/xxx")
      .get("serial_path", &opts->serial_path, "")
      .get("gps_id", &opts->gps_id, -1, 0, MAX_GPS_NUM - 1);
  return params.ok();
}

void print_options(const options_t& opts)
{
  fprintf(stdout, "work_dir     = %s\n", opts.work_dir.c_str());
  fprintf(stdout, "serial_path  = %s\n", opts.serial_path.c_str());
  fprintf(stdout, "gps_id       = %d\n", opts.gps_id);
}

void publish_gps_status(const ros::Publisher& pub, int gps_id, int status)
{
  if (!pub)
  {
    return;
  }
  common::device_status_ros_msg msg;
  msg.type = DEV_TYPE_GPS;
  msg.id = gps_id;
  msg.status = status;
  pub.publish(msg);
}

void announce_gps(const ros::Publisher& pub, int gps_id)
{
  // The flag is checked before each pass, and a false return from sleep_while_running breaks
  // before the publish. So a stop during the one-second pauses sends no further start status; only
  // the first publish has no pause before it.
  for (int i = 0; i < 3 && read_run_flag(); i++)
  {
    if (i > 0 && !sleep_while_running(kAnnouncePauseMs))
    {
      break;
    }
    publish_gps_status(pub, gps_id, DEV_STAT_START);
  }
}

void handle_gps_chunk(FILE* fp_log, const unsigned char* data, int n, const ros::Publisher& pub, int gps_id)
{
  write_capture_record(&gps_log_writer, fp_log, data, static_cast<size_t>(n));
  publish_gps_status(pub, gps_id, DEV_STAT_ACTIVE);
}
}  // namespace fixport
