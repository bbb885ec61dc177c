#include "lens_driver/cam_sync.h"

#include <sys/msg.h>

#include <cmath>
#include <cstdarg>
#include <limits>
#include <system_error>
#include <utility>

#include "common/ros_time.h"
#include "common/run_flag.h"

namespace lens_driver
{
namespace
{
constexpr double kMaxRecordAge = 0.5;   // s: an older record is dropped at receipt
constexpr int64_t kMaxSeqGap = 20;      // a record further behind the frame ends the seq walk
constexpr double kMaxWalkDelay = 2000;  // ms: a record further behind the frame ends the delay walk
constexpr double kStep = 0.1;           // s: the trigger period the extrapolation counts in
constexpr int kRetryPauseMs = 1000;     // after a failed receive

bool empty_slot(const CAM_SYNC_MSG& m) { return m.systime == 0 || m.gpstime == 0; }

int older(int i) { return (i + SYNC_INFO_NUM - 1) % SYNC_INFO_NUM; }

// True when record seq m lies more than kMaxSeqGap below n; no difference is taken that could
// overflow (m below n: n - m fits an unsigned 64-bit integer).
bool too_far_behind(int64_t n, int64_t m)
{
  if (m >= n)
  {
    return false;
  }
  const uint64_t behind = static_cast<uint64_t>(n) - static_cast<uint64_t>(m);
  return behind > static_cast<uint64_t>(kMaxSeqGap);
}
}  // namespace

CamSync::CamSync(Clock syssec, Clock gpssec) : syssec_(std::move(syssec)), gpssec_(std::move(gpssec)) {}

CamSync::~CamSync() { stop_queue_thread(); }

void CamSync::clear_counts() { outside_ros_time_.store(0); }

bool CamSync::store_cam_sync_msg(const CAM_SYNC_MSG& rec)
{
  ros::Time unused;
  if (!sec_to_ros_time(rec.gpstime, &unused))
  {
    if (outside_ros_time_.fetch_add(1) == 0)
    {
      printf(
          " cam_sync_msg_que_handler gps time %.6f s (seq %ld) is outside the ROS time range, record dropped (said "
          "once; the count follows when the camera stops)\n",
          rec.gpstime, static_cast<long>(rec.seq));
    }
    return false;
  }
  if (!(syssec_() - rec.systime <= kMaxRecordAge))
  {
    return false;
  }
  const double now = syssec_();
  {
    // The line is queued under the lock (the writer's queue, never the disk), so that the log shows
    // the records in the order the matchers saw them stored.
    std::lock_guard<std::mutex> lock(sync_info_mutex_lock);
    cur_sync_info_index = (cur_sync_info_index + 1) % SYNC_INFO_NUM;
    sync_info_buffer[cur_sync_info_index] = rec;
    if (log.running())
    {
      log.add(" cam_sync_msg_que_handler  %.3lf %09ld %.3lf %.3lf\n", now, static_cast<long>(rec.seq), rec.systime,
              rec.gpstime);
      return true;
    }
  }
  printf(" cam_sync_msg_que_handler  %.3lf %09ld %.3lf %.3lf\n", now, static_cast<long>(rec.seq), rec.systime,
         rec.gpstime);
  return true;
}

template <class Verdict>
bool CamSync::walk_ring(Verdict verdict, CAM_SYNC_MSG* cand)
{
  std::lock_guard<std::mutex> lock(sync_info_mutex_lock);
  if (cur_sync_info_index < 0)
  {
    return false;
  }
  int i = cur_sync_info_index;
  do
  {
    const CAM_SYNC_MSG& m = sync_info_buffer[i];
    if (empty_slot(m))
    {
      return false;
    }
    const Walk w = verdict(m);
    if (w == Walk::kTake)
    {
      *cand = m;
      return true;
    }
    if (w == Walk::kEnd)
    {
      return false;
    }
    i = older(i);
  } while (i != cur_sync_info_index);
  return false;
}

void CamSync::take_match(const CAM_SYNC_MSG& cand, double delay_ms, double* systime, double* gpstime)
{
  *systime = cand.systime;
  *gpstime = cand.gpstime;
  last_sync_seq = cand.seq;
  last_sync_systime = cand.systime;
  last_sync_gpstime = cand.gpstime;
  last_sync_delay = delay_ms / 1000;
}

void CamSync::say(bool print, const char* fmt, ...)
{
  va_list args;
  if (print)
  {
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
  }
  if (log.running())
  {
    va_start(args, fmt);
    log.vadd(fmt, args);
    va_end(args);
  }
}

bool CamSync::cam_time_sync_with_seq(int64_t n, double t, double* systime, double* gpstime, bool print)
{
  CAM_SYNC_MSG cand;
  if (!systime || !gpstime ||
      !walk_ring(
          [n](const CAM_SYNC_MSG& m)
          {
            if (too_far_behind(n, m.seq))
            {
              return Walk::kEnd;
            }
            return m.seq == n ? Walk::kTake : Walk::kNext;
          },
          &cand))
  {
    return false;
  }
  const double d = (t - cand.systime) * 1000;
  if (d < min_camera_delay_ || d > max_camera_delay_)
  {
    return false;
  }
  take_match(cand, d, systime, gpstime);
  say(print, "cam_time_sync_with_seq success %09ld %.3lf %.3lf %.3lf %.3lf\n", static_cast<long>(n), t, cand.systime,
      cand.gpstime, last_sync_gpstime);
  return true;
}

bool CamSync::cam_time_sync_with_systime(double t, double* systime, double* gpstime, bool print)
{
  CAM_SYNC_MSG cand;
  if (!systime || !gpstime ||
      !walk_ring(
          [this, t](const CAM_SYNC_MSG& m)
          {
            const double d = (t - m.systime) * 1000;
            if (d > kMaxWalkDelay)
            {
              return Walk::kEnd;
            }
            return d > min_camera_delay_ && d < max_camera_delay_ ? Walk::kTake : Walk::kNext;
          },
          &cand))
  {
    return false;
  }
  const double d = (t - cand.systime) * 1000;
  take_match(cand, d, systime, gpstime);
  say(print, "cam_time_sync_with_systime success %.3lf %.3lf %.3lf %.3lf\n", t, cand.systime, cand.gpstime, d);
  return true;
}

double CamSync::stamp_frame(const std::string& node_name, double t)
{
  double systime = 0, gpstime = 0, stamp = t, delay = 0;
  int steps = 0;
  if (cam_time_sync_with_seq(curr_image_seq, t, &systime, &gpstime, false) ||
      cam_time_sync_with_systime(t, &systime, &gpstime, false))
  {
    stamp = gpstime;
    delay = last_sync_delay;
    last_image_time = t;
  }
  else if (last_image_time != 0 && last_sync_gpstime != 0 &&
           std::fabs((t - last_image_time) / kStep) < std::numeric_limits<int>::max())
  {
    // Whole trigger periods since the last matched frame; at least one.
    steps = static_cast<int>((t - last_image_time) / kStep);
    if (steps == 0)
    {
      steps = 1;
    }
    systime = last_sync_systime + steps * kStep;
    gpstime = last_sync_gpstime + steps * kStep;
    stamp = gpstime;
    delay = t - systime;
  }
  ros::Time unused;
  if (!sec_to_ros_time(stamp, &unused))
  {
    // An extrapolation past what a ROS time holds: the frame's own time, logged as without a match.
    stamp = t;
    systime = gpstime = delay = 0;
    steps = 0;
  }
  say(false, "onFrameCB %-20s %22.10lf %22.10lf %22.10lf %7.3lf %d\n", node_name.c_str(), t, systime, gpstime,
      delay * 1000, steps);
  return stamp;
}

void CamSync::cam_sync_ros_msg_handler(const common::cam_sync_ros_msg::ConstPtr& msg)
{
  printf("cam_sync_ros_msg_handler %.6lf %09ld %.6lf %.6lf\n", gpssec_(), static_cast<long>(msg->seq), msg->systime,
         msg->gpstime);
  if (feed_ring_from_ros_)
  {
    CAM_SYNC_MSG rec;
    rec.seq = msg->seq;
    rec.systime = msg->systime;
    rec.gpstime = msg->gpstime;
    store_cam_sync_msg(rec);
  }
}

void CamSync::cam_sync_msg_que_handler()
{
  printf(" cam_sync_msg_que_handler = %d\n", camera_id_);
  while (que_running_.load() == 1)
  {
    CAM_SYNC_MSG rec;
    if (!rcvCamSyncMsgQue(camera_id_, &rec))
    {
      // Paced: a queue removed under the thread fails every receive at once.
      sleep_while_running(kRetryPauseMs, que_running_);
      continue;
    }
    if (que_running_.load() != 1)
    {
      break;  // the wake-up record of stop_queue_thread
    }
    store_cam_sync_msg(rec);
  }
}

bool CamSync::start_queue_thread()
{
  if (thread_get_cam_sync_msg.joinable())
  {
    return true;
  }
  if (!initCamSyncMsgQueByCamId(camera_id_))
  {
    printf(
        " cam_sync_msg_que_handler not started: the queue of camera_id %d cannot be used, frames are stamped "
        "without trigger records\n",
        camera_id_);
    return false;
  }
  que_running_.store(1);
  try
  {
    thread_get_cam_sync_msg = std::thread([this] { cam_sync_msg_que_handler(); });
  }
  catch (const std::system_error&)
  {
    que_running_.store(0);
    printf(" thread create error\n");
    return false;
  }
  return true;
}

void CamSync::stop_queue_thread()
{
  if (!thread_get_cam_sync_msg.joinable())
  {
    return;
  }
  que_running_.store(0);
  wake_waits();
  // Wakes a receive in progress: a record with a zero time, which a receiver drops as too old.
  CAM_SYNC_MSG_QUE wake;
  wake.mtype = cam_sync_detail::keys()[camera_id_];
  msgsnd(msgQueId[camera_id_], &wake, CAM_SYNC_MSG_SIZE, IPC_NOWAIT);
  thread_get_cam_sync_msg.join();
}

int CamSync::ring(CAM_SYNC_MSG out[SYNC_INFO_NUM])
{
  std::lock_guard<std::mutex> lock(sync_info_mutex_lock);
  for (int i = 0; i < SYNC_INFO_NUM; i++)
  {
    out[i] = sync_info_buffer[i];
  }
  return cur_sync_info_index;
}
}  // namespace lens_driver
