#include "fixport/fixport.h"

#include <common/data_save_path_ros_srv.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>

#include "fixport/serial_capture.h"

namespace
{
const char* const kSavePathService = "/rigwarden/data_save_path_srv";
const int kServicePollMs = 100;  // how often the wait for the service looks for it
const int kAnnouncePauseMs = 1000;
}  // namespace

save_path_result get_save_path(const std::atomic<unsigned char>& flag, std::string* path)
{
  // The first look says once that the service is not there yet; later looks are silent.
  bool available = ros::service::waitForService(kSavePathService, ros::Duration(kServicePollMs / 1000.0));
  while (!available)
  {
    if (flag.load() != 1)
    {
      return SAVE_PATH_STOPPED;
    }
    if (!ros::ok())
    {
      return SAVE_PATH_FAILED;
    }
    capture_sleep(flag, kServicePollMs);
    available = ros::service::exists(kSavePathService, false);
  }
  if (flag.load() != 1)
  {
    return SAVE_PATH_STOPPED;
  }
  common::data_save_path_ros_srv srv;
  srv.request.name = "camera";
  if (!ros::service::call(kSavePathService, srv))
  {
    return SAVE_PATH_FAILED;
  }
  *path = srv.response.path;
  return SAVE_PATH_OK;
}

bool gps_id_valid(int gps_id) { return gps_id >= 0 && gps_id < MAX_GPS_NUM; }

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

void announce_gps(const ros::Publisher& pub, int gps_id, const std::atomic<unsigned char>& flag)
{
  for (int i = 0; i < 3 && flag.load() == 1; i++)
  {
    if (i > 0)
    {
      capture_sleep(flag, kAnnouncePauseMs);
      if (flag.load() != 1)
      {
        break;
      }
    }
    publish_gps_status(pub, gps_id, DEV_STAT_START);
  }
}

void handle_gps_chunk(FILE* fp_log, const unsigned char* data, int n, const ros::Publisher& pub, int gps_id)
{
  if (fp_log)
  {
    fwrite(data, 1, static_cast<size_t>(n), fp_log);
    fflush(fp_log);
  }
  publish_gps_status(pub, gps_id, DEV_STAT_ACTIVE);
}
