#include "sync_board/shutter_clock.h"

#include <common/cam_sync_ros_msg.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <ros/this_node.h>

#include <cstdio>

#include "sync_board/listener_node.h"
#include "sync_board/time_tag.h"

int listen_port = 6000;
std::string work_dir;
std::string topic_pub = "/cam_sync_ros_msg";
ros::Publisher pub_stat;
ros::Publisher pub_data;
epoch ep0 = {0, 0, 0, 0, 0, 0};

namespace
{
FILE* fp_bin = nullptr;         // the raw log, opened with the first datagram
bool name_too_long = false;     // the raw log's name did not fit and that was said
constexpr int kPathSize = 256;  // bytes of the raw log's name, NUL included

void publishStatus(int status)
{
  common::device_status_ros_msg m;
  m.type = DEV_TYPE_CAM_UDP;
  m.id = 0;
  m.status = status;
  pub_stat.publish(m);
}

void openRawLog()
{
  char name[kPathSize];
  if (!log_file_name(name, sizeof(name), work_dir.c_str(), "cam_udp", ep0, ".log"))
  {
    if (!name_too_long)
    {
      name_too_long = true;
      printf(" %s raw log not written: its name in %s is longer than %d characters\n",
             ros::this_node::getName().c_str(), work_dir.c_str(), kPathSize - 1);
    }
    return;
  }
  printf(" %s fileName = %s\n", ros::this_node::getName().c_str(), name);
  fp_bin = fopen(name, "wb");
}
}  // namespace

bool cam_sync_record(const unsigned char* data, int len, double systime, CAM_SYNC_MSG* rec)
{
  long seq;
  int week, sow, usec;
  if (!parse_time_tag(data, len, &seq, &week, &sow, &usec))
  {
    return false;
  }
  rec->seq = seq;
  rec->systime = systime;
  rec->gpstime = time_tag_gpssec(week, sow, usec);
  return true;
}

void udpHandler(const unsigned char* data, int len)
{
  publishStatus(DEV_STAT_ACTIVE);
  // The reception time, taken before anything slower: the camera processes match frames by it.
  const double systime = timeget_syssec();
  if (!fp_bin)
  {
    openRawLog();
  }
  if (fp_bin)
  {
    fwrite(data, 1, static_cast<size_t>(len), fp_bin);
    fflush(fp_bin);
  }
  CAM_SYNC_MSG rec;
  if (!cam_sync_record(data, len, systime, &rec))
  {
    printf(" imuHandler decode time failed\n");
    return;
  }
  sendCamSyncMsgQueAll(rec);  // a record with a zero time goes to no queue
  common::cam_sync_ros_msg msg;
  msg.seq = rec.seq;
  msg.systime = rec.systime;
  msg.gpstime = rec.gpstime;
  pub_data.publish(msg);
}
