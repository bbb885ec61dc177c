#include "sync_board/shutter_clock.h"

#include <common/cam_sync_ros_msg.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cstdio>

#include "sync_board/time_tag.h"
#include "sync_board/udp_listener.h"

namespace shutter_clock
{
options_t opt;
std::string work_dir;
ros::Publisher pub_stat;
ros::Publisher pub_data;
epoch ep0 = {0, 0, 0, 0, 0, 0};

namespace
{
// The raw log, opened with the first datagram; its name is printed before every attempt.
RawLog fp_bin("cam_udp", ".log", "wb", raw_log_reporter(true));

void publishStatus(int status)
{
  common::device_status_ros_msg m;
  m.type = DEV_TYPE_CAM_UDP;
  m.id = 0;
  m.status = status;
  pub_stat.publish(m);
}
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  const options_t def;
  ParamReader p(nh);
  p.get("listen_port", &o->listen_port, def.listen_port);
  o->topic_pub = def.topic_pub;
  return p.ok();
}

void print_options(const options_t& o, const std::string& dir)
{
  printf("work_dir    = %s\n", dir.c_str());
  printf("listen_port = %d\n", o.listen_port);
  printf("topic_pub   = %s\n", o.topic_pub.c_str());
}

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
  fp_bin.write(work_dir, ep0, data, static_cast<size_t>(len));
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

namespace
{
// The steps of run up to the join; the exit status. The publishers are left to run.
int listen(ros::NodeHandle& nh)
{
  const int got = listener_work_dir("camera", "cam_sync", "log", &work_dir);
  if (got <= 0)
  {
    return got < 0 ? 1 : 0;  // a failure, or stopped while waiting for the device manager
  }
  print_options(opt, work_dir);
  timeget(ep0);

  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  pub_data = nh.advertise<common::cam_sync_ros_msg>(opt.topic_pub, 1);

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", opt.listen_port);
  arg.handler = udpHandler;
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_CAM_UDP, 0}};

  initCamSyncMsgQueAll(4);  // cameras 0 to 3; a queue that fails leaves the others working

  // run_flag is not set again here: a stop request that came meanwhile must still count.
  return run_udprcv_thread(&arg) ? 0 : 1;
}
}  // namespace

int run(ros::NodeHandle& nh, const options_t& o)
{
  opt = o;
  const int status = listen(nh);
  // The publishers leave the graph before the ROS client library's own globals go.
  pub_stat.shutdown();
  pub_data.shutdown();
  return status;
}
}  // namespace shutter_clock
