#include "sync_board/shutter_clock.h"

#include <common/cam_sync_ros_msg.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/line_throttle.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <fcntl.h>
#include <ros/ros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
// Datagrams that may wait in memory for a slow or stalled disk: two days of 36-byte triggers at
// 10 Hz, or 16384 datagrams of the longest size (4096 bytes).
constexpr size_t kRawLogQueueBytes = 64 << 20;
// Test-only: the raw log goes to this path, opened as it is (a FIFO holds every write until the
// test reads it), instead of cam_udp_<time>.log.
constexpr const char* kTestRawLogEnv = "RIG_TEST_CAM_RAW_LOG";

// The raw log, written by a thread of its own; set by listen before the receive thread starts.
std::unique_ptr<QueuedLog> raw_log;

// Lines a flood of bad datagrams would repeat: one a second at most, with a count.
ThrottledLine decode_failed(" imuHandler decode time failed");
ThrottledLine raw_log_full(" raw log queue full");

// The raw log's write step, run on the log's thread: the log opens with the first datagram
// (cam_udp_<ep>.log in dir, its name printed before every attempt) and takes every datagram as
// one whole record.
QueuedLog::Write raw_log_write(const std::string& dir, const epoch ep)
{
  const char* test_path = getenv(kTestRawLogEnv);
  if (test_path && *test_path)
  {
    printf(" raw log: test path from %s=%s, not the run's\n", kTestRawLogEnv, test_path);
    struct TestLog
    {
      std::string path;
      int fd = -1;
      bool said = false;
      RecordWriter writer;
      ~TestLog()
      {
        if (fd >= 0)
        {
          close(fd);
        }
      }
    };
    auto log = std::make_shared<TestLog>();
    log->path = test_path;
    return [log](const void* data, size_t len)
    {
      if (log->fd < 0 && (log->fd = open(log->path.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && !log->said)
      {
        log->said = true;
        printf(" raw log: %s cannot be opened: %s\n", log->path.c_str(), strerror(errno));
      }
      if (log->fd >= 0)
      {
        log->writer.write(log->fd, data, len);
      }
    };
  }
  auto log = std::make_shared<RawLog>("cam_udp", ".log", "wb", raw_log_reporter(true));
  epoch at;
  std::copy(ep, ep + 6, at);
  return [log, dir, at](const void* data, size_t len) { log->write(dir, at, data, len); };
}

// Hands the datagram to the raw log's thread.
void log_raw(const unsigned char* data, int len)
{
  if (raw_log && !raw_log->push(data, static_cast<size_t>(len)))
  {
    raw_log_full.say(" raw log queue full (%zu MiB of datagrams wait for the disk): datagram not logged\n",
                     kRawLogQueueBytes >> 20);
  }
}

// The node's end, after the receive thread: the held-back line counts, then the raw log's queue,
// written to its last datagram however long the disk stays away (a write stuck in the kernel
// would hold the process at its end anyway); meanwhile what still waits is said every 5 s.
void finish_lines_and_log()
{
  decode_failed.finish();
  raw_log_full.finish();
  if (!raw_log)
  {
    return;
  }
  raw_log->finish(
      [](const QueuedLog::Waiting& waiting)
      {
        const char* node = ros::this_node::getName().c_str();
        if (waiting.records > 0)
        {
          printf(" %s raw log: %ld datagrams (%zu bytes) still wait for the disk\n", node, waiting.records,
                 waiting.bytes);
        }
        else
        {
          printf(" %s raw log: the datagrams that waited for the disk are written\n", node);
        }
      });
  raw_log.reset();
}

void publish_status(int status)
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
  p.get_port("listen_port", &o->listen_port, def.listen_port).get("mcs_ip", &o->mcs_ip, def.mcs_ip);
  o->topic_pub = def.topic_pub;
  return p.ok() && board_addr_param(nh, o->mcs_ip, &o->board_addr);
}

void print_options(const options_t& o, const std::string& dir)
{
  printf("work_dir    = %s\n", dir.c_str());
  printf("listen_port = %d\n", o.listen_port);
  printf("topic_pub   = %s\n", o.topic_pub.c_str());
  print_board_addr(o.mcs_ip);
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
  publish_status(DEV_STAT_ACTIVE);
  // When the datagram arrived (the kernel's receive time), however late it was read: the camera
  // processes match frames by it.
  const double systime = udp_datagram_arrival();
  CAM_SYNC_MSG rec;
  if (cam_sync_record(data, len, systime, &rec))
  {
    sendCamSyncMsgQueAll(rec);  // a record with a zero time goes to no queue
    common::cam_sync_ros_msg msg;
    msg.seq = rec.seq;
    msg.systime = rec.systime;
    msg.gpstime = rec.gpstime;
    pub_data.publish(msg);
  }
  else
  {
    decode_failed.say(" imuHandler decode time failed\n");
  }
  // Logged after the forwarding, and written by the log's own thread: no disk write sits between
  // a datagram and its record.
  log_raw(data, len);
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
  arg.board_addr = opt.board_addr;
  arg.handler = udpHandler;
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_CAM_UDP, 0}};

  initCamSyncMsgQueAll(4);  // cameras 0 to 3; a queue that fails leaves the others working
  raw_log = std::make_unique<QueuedLog>(raw_log_write(work_dir, ep0), kRawLogQueueBytes);

  // run_flag is not set again here: a stop request that came meanwhile must still count.
  const bool ran = run_udprcv_thread(&arg);
  finish_lines_and_log();
  return ran ? 0 : 1;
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
