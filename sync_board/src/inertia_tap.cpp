#include "sync_board/inertia_tap.h"

#include <common/data_save_path_ros_srv.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <ros/ros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sync_board/time_tag.h"

std::string work_dir;
std::string topic_pub = "/imu_raw";
int imu_id = -1;
int imu_type = -1;
int listen_port = 6000;
ros::Publisher pub_stat;
ros::Publisher pub_data;
epoch ep0 = {0, 0, 0, 0, 0, 0};
long imu_count = 0;
rosbag::Bag imuBag;
bool write_status = false;

namespace
{
// A file of one handler, opened with its first datagram and kept open until the process ends.
struct log_file_t
{
  const char* what;  // name in console lines
  const char* ext;   // ".log" or ".txt"
  const char* mode;  // fopen mode
  FILE* fp;          // null until opened
  bool reported;     // a failure to name or open it was reported
};

// The files and the sample record of one handler.
template <class Rec>
struct handler_state_t
{
  log_file_t bin;  // raw log: every datagram as received
  log_file_t txt;  // text log: one line per decoded sample
  Rec rec;         // the sample record, kept between datagrams
};

// Prints the line (fmt with a and b) the first time only: *reported remembers it.
void report_once(bool* reported, const char* fmt, const char* a, const char* b)
{
  if (!*reported)
  {
    *reported = true;
    printf(fmt, a, b);
  }
}

void open_log(log_file_t* f)
{
  if (f->fp)
  {
    return;
  }
  char name[IMU_FILE_NAME_SIZE];
  if (!log_file_name(name, sizeof(name), work_dir.c_str(), "imu_udp", ep0, f->ext))
  {
    report_once(&f->reported, " %s name too long (more than 255 characters), not opened, folder = %s\n", f->what,
                work_dir.c_str());
    return;
  }
  f->fp = fopen(name, f->mode);
  if (!f->fp)
  {
    // Tried again with the next datagram; said once.
    report_once(&f->reported, " %s open failed, %s, trying again with every datagram\n", f->what, name);
  }
}

void write_log(log_file_t* f, const void* data, size_t len)
{
  if (f->fp)
  {
    fwrite(data, 1, len, f->fp);
    fflush(f->fp);
  }
}

void publish_status(int status)
{
  if (!pub_stat)
  {
    return;
  }
  common::device_status_ros_msg m;
  m.type = DEV_TYPE_IMU_UDP;
  m.id = 0;
  m.status = status;
  pub_stat.publish(m);
  m.type = DEV_TYPE_IMU;
  m.id = imu_id;
  pub_stat.publish(m);
}

// The steps every datagram takes in both handlers: count, report, name and open the logs, log it
// raw, check its length, parse its header and decode its frame into st->rec. True with the
// sample's ROS time in *stamp when the sample is to be delivered.
template <class Rec>
bool take_datagram(const char* handler, handler_state_t<Rec>* st, const unsigned char* data, int len, int want_len,
                   int (*decode)(const unsigned char*, int, Rec*), int frame_len, const char* decode_failed,
                   ros::Time* stamp)
{
  if (imu_count_step())
  {
    publish_status(DEV_STAT_ACTIVE);
  }
  if (ep0[0] == 0)
  {
    timeget(ep0);
  }
  open_log(&st->bin);
  open_log(&st->txt);
  write_log(&st->bin, data, static_cast<size_t>(len));
  if (len != want_len)
  {
    // Both handlers name imuHandler_stim300 here.
    printf(" imuHandler_stim300 invalid len = %d\n", len);
    return false;
  }
  Rec& r = st->rec;
  if (!parse_time_tag(data, len, &r.seq, &r.week, &r.sow, &r.usec))
  {
    printf(" %s decode time failed\n", handler);
    return false;
  }
  if (!decode(data + TIME_TAG_LEN, frame_len, &r))
  {
    printf(" %s\n", decode_failed);
    return false;
  }
  const double gpssec = time_tag_gpssec(r.week, r.sow, r.usec);
  if (!gpssec_to_ros_time(gpssec, stamp))
  {
    printf(" %s gps time %.6f s (week %d, sow %d, usec %d) is outside the ROS time range, sample dropped\n", handler,
           gpssec, r.week, r.sow, r.usec);
    return false;
  }
  return true;
}

template <class Rec>
void write_text_line(handler_state_t<Rec>* st)
{
  char line[512];
  const int n = format_imu_line(line, sizeof(line), st->rec);
  write_log(&st->txt, line, static_cast<size_t>(n));
}

template <class Rec>
int format_line(char* buf, size_t size, const Rec& r)
{
  const int n = snprintf(buf, size, " %09ld %04d %07d %06d %13.10lf %13.10lf %13.10lf %13.10lf %13.10lf %13.10lf %X\n",
                         r.seq, r.week, r.sow, r.usec, r.DeltaAngleX, r.DeltaAngleY, r.DeltaAngleZ, r.DeltaVelocityX,
                         r.DeltaVelocityY, r.DeltaVelocityZ, static_cast<unsigned>(r.status));
  if (n < 0 || static_cast<size_t>(n) >= size)
  {
    if (size > 0)
    {
      buf[0] = '\0';
    }
    return 0;
  }
  return n;
}

template <class Rec>
sensor_msgs::Imu make_msg(const Rec& r, const ros::Time& stamp)
{
  sensor_msgs::Imu m;
  m.header.stamp = stamp;
  m.header.frame_id = "imu";
  m.angular_velocity.x = r.DeltaAngleX;
  m.angular_velocity.y = r.DeltaAngleY;
  m.angular_velocity.z = r.DeltaAngleZ;
  m.linear_acceleration.x = r.DeltaVelocityX;
  m.linear_acceleration.y = r.DeltaVelocityY;
  m.linear_acceleration.z = r.DeltaVelocityZ;
  return m;
}
}  // namespace

bool imu_count_step()
{
  if (++imu_count > IMU_COUNT_MAX)
  {
    imu_count = 0;
  }
  return imu_count % IMU_REPORT_EVERY == 0;
}

int format_imu_line(char* buf, size_t size, const raw_stim300_t& r) { return format_line(buf, size, r); }

int format_imu_line(char* buf, size_t size, const raw_hw_i300_t& r) { return format_line(buf, size, r); }

bool gpssec_to_ros_time(double gpssec, ros::Time* t)
{
  constexpr double kMaxSec = 4294967295.0;  // largest second a ROS time holds
  if (!std::isfinite(gpssec))
  {
    return false;
  }
  const double whole = std::floor(gpssec);
  if (whole < 0 || whole > kMaxSec)
  {
    return false;
  }
  // The same rounding as ros::Time(double), with the carry checked instead of wrapping.
  int64_t sec = static_cast<int64_t>(whole);
  int64_t nsec = std::llround((gpssec - whole) * 1e9);
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (sec > static_cast<int64_t>(kMaxSec))
  {
    return false;
  }
  *t = ros::Time(static_cast<uint32_t>(sec), static_cast<uint32_t>(nsec));
  return true;
}

sensor_msgs::Imu make_imu_msg(const raw_stim300_t& r, const ros::Time& stamp) { return make_msg(r, stamp); }

sensor_msgs::Imu make_imu_msg(const raw_hw_i300_t& r, const ros::Time& stamp) { return make_msg(r, stamp); }

void imu_bag_deliver(const sensor_msgs::Imu& msg)
{
  static bool name_reported = false, open_reported = false, write_reported = false;
  if (!write_status)
  {
    char name[IMU_FILE_NAME_SIZE];
    if (!log_file_name(name, sizeof(name), work_dir.c_str(), "imu", ep0, ".bag"))
    {
      report_once(&name_reported,
                  " imuHandler_i300 %s name too long (more than 255 characters), not opened, folder = %s\n", "imu bag",
                  work_dir.c_str());
      return;
    }
    try
    {
      imuBag.open(name, rosbag::bagmode::Write);
      write_status = true;
    }
    catch (const std::exception& e)
    {
      report_once(&open_reported, " imuHandler_i300 imu bag open failed, %s: %s; trying again with the next sample\n",
                  name, e.what());
    }
    return;  // the sample that opens the bag is in the text log only
  }
  try
  {
    imuBag.write(topic_pub, msg.header.stamp, msg);
  }
  catch (const std::exception& e)
  {
    report_once(&write_reported, " imuHandler_i300 imu bag write failed, %s: %s; such samples are not in the bag\n",
                imuBag.getFileName().c_str(), e.what());
  }
}

void imuHandler_stim300(const unsigned char* data, int len)
{
  static handler_state_t<raw_stim300_t> st = {
      {"imu raw log", ".log", "wb", nullptr, false}, {"imu text log", ".txt", "w", nullptr, false}, {}};
  ros::Time stamp;
  if (!take_datagram("imuHandler_stim300", &st, data, len, IMU_STIM300_DATAGRAM_LEN, decode_stim300, STIM300_0XA5_LEN,
                     "imuHandler_stim300 decode_stim300 failed", &stamp))
  {
    return;
  }
  // The datagram's four status bytes, which the decoder does not keep, fill the status field.
  st.rec.status = static_cast<int>(stim300_status_word(data + TIME_TAG_LEN));
  if (pub_data)
  {
    pub_data.publish(make_imu_msg(st.rec, stamp));
  }
  write_text_line(&st);
}

void imuHandler_i300(const unsigned char* data, int len)
{
  static handler_state_t<raw_hw_i300_t> st = {
      {"imu raw log", ".log", "wb", nullptr, false}, {"imu text log", ".txt", "w", nullptr, false}, {}};
  ros::Time stamp;
  if (!take_datagram("imuHandler_i300", &st, data, len, IMU_I300_DATAGRAM_LEN, decode_raw_hw_i300_OXA3, I300_0XA3_LEN,
                     "imuHandler_i300 decode_raw_hw_i300_OXA3 failed", &stamp))
  {
    return;
  }
  imu_bag_deliver(make_imu_msg(st.rec, stamp));
  write_text_line(&st);
}
