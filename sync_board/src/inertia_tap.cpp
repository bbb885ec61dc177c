#include "sync_board/inertia_tap.h"

#include <common/bag_close.h>
#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/line_throttle.h>
#include <common/node_runtime.h>
#include <common/ros_time.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sync_board/time_tag.h"
#include "sync_board/udp_listener.h"

namespace inertia_tap
{
options_t opt;
std::string work_dir;
ros::Publisher pub_stat;
ros::Publisher pub_data;
epoch ep0 = {0, 0, 0, 0, 0, 0};
long imu_count = 0;
rosbag::Bag imuBag;
bool write_status = false;

namespace
{
// Samples the "/imu_raw" publisher holds for a subscriber that is behind (one second at the
// vehicle's 2 kHz, under 1 MB): with a queue of 1 the recorder lost samples whenever the node's
// ROS thread ran later than the next datagram.
constexpr uint32_t kImuQueue = 2000;

// The reporter of a log of a handler: what names it in the console lines. A failure to name or
// open it is said once; it is tried again with the next datagram.
RawLog::Reporter log_reporter(const char* what)
{
  return [what](RawLog::Event event, const std::string& text)
  {
    if (event == RawLog::NAME_TOO_LONG)
    {
      printf(" %s name too long (more than 255 characters), not opened, folder = %s\n", what, text.c_str());
    }
    else if (event == RawLog::OPEN_FAILED)
    {
      printf(" %s open failed, %s, trying again with every datagram\n", what, text.c_str());
    }
  };
}

// The files, the sample record and the lines of bad datagrams of one handler; the files are
// opened with its first datagram and kept open until the process ends. A flood of bad datagrams
// prints each kind of line at most once a second, with a count of those not printed.
template <class Rec>
struct handler_state_t
{
  handler_state_t(const std::string& handler, const std::string& decode_failed)
      : bad_time(" " + handler + " decode time failed"),
        bad_frame(" " + decode_failed),
        bad_stamp(" " + handler + " gps time outside the ROS time range, sample dropped")
  {
  }
  RawLog bin{"imu_udp", ".log", "wb", log_reporter("imu raw log")};  // every datagram as received
  RawLog txt{"imu_udp", ".txt", "w", log_reporter("imu text log")};  // one line per decoded sample
  Rec rec{};                                                         // the sample record, kept between datagrams
  ThrottledLine bad_len{" imuHandler_stim300 invalid len"};          // both handlers name imuHandler_stim300
  ThrottledLine bad_time;
  ThrottledLine bad_frame;
  ThrottledLine bad_stamp;

  // The counts of the lines held back since the last printed ones.
  void finish_lines()
  {
    for (ThrottledLine* l : {&bad_len, &bad_time, &bad_frame, &bad_stamp})
    {
      l->finish();
    }
  }
};

// The handlers' states; the node uses one of them.
handler_state_t<raw_stim300_t> stim300_state("imuHandler_stim300", "imuHandler_stim300 decode_stim300 failed");
handler_state_t<raw_hw_i300_t> i300_state("imuHandler_i300", "imuHandler_i300 decode_raw_hw_i300_OXA3 failed");

// Prints the line (fmt with a and b) the first time only: *reported remembers it.
void report_once(bool* reported, const char* fmt, const char* a, const char* b)
{
  if (!*reported)
  {
    *reported = true;
    printf(fmt, a, b);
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
  m.id = opt.imu_id;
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
  st->bin.open(work_dir, ep0);
  st->txt.open(work_dir, ep0);
  st->bin.append(data, static_cast<size_t>(len));
  if (len != want_len)
  {
    // Both handlers name imuHandler_stim300 here.
    st->bad_len.say(" imuHandler_stim300 invalid len = %d\n", len);
    return false;
  }
  Rec& r = st->rec;
  if (!parse_time_tag(data, len, &r.seq, &r.week, &r.sow, &r.usec))
  {
    st->bad_time.say(" %s decode time failed\n", handler);
    return false;
  }
  if (!decode(data + TIME_TAG_LEN, frame_len, &r))
  {
    st->bad_frame.say(" %s\n", decode_failed);
    return false;
  }
  const double gpssec = time_tag_gpssec(r.week, r.sow, r.usec);
  if (!sec_to_ros_time(gpssec, stamp))
  {
    st->bad_stamp.say(" %s gps time %.6f s (week %d, sow %d, usec %d) is outside the ROS time range, sample dropped\n",
                      handler, gpssec, r.week, r.sow, r.usec);
    return false;
  }
  return true;
}

template <class Rec>
void write_text_line(handler_state_t<Rec>* st)
{
  char line[512];
  const int n = format_imu_line(line, sizeof(line), st->rec);
  st->txt.append(line, static_cast<size_t>(n));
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

sensor_msgs::Imu make_imu_msg(const raw_stim300_t& r, const ros::Time& stamp) { return make_msg(r, stamp); }

sensor_msgs::Imu make_imu_msg(const raw_hw_i300_t& r, const ros::Time& stamp) { return make_msg(r, stamp); }

bool imu_bag_has_room(const std::string& dir, uint64_t bag_size, uint64_t free_needed)
{
  return bag_has_room(dir, bag_size, free_needed, IMU_BAG_RESERVE);
}

bool imu_bag_close()
{
  if (!write_status)
  {
    return true;
  }
  write_status = false;
  const std::string name = imuBag.getFileName();
  std::string why;
  if (close_bag(&imuBag, &why))
  {
    return true;
  }
  printf(" imu bag close failed, %s: %s\n", name.c_str(), why.c_str());
  return false;
}

void imu_bag_deliver(const sensor_msgs::Imu& msg)
{
  static bool name_reported = false, open_reported = false, write_reported = false, io_reported = false;
  static long left_out = 0;         // samples kept out of every bag since the last bag was closed for room
  static uint64_t closed_size = 0;  // the size of that bag
  static std::chrono::steady_clock::time_point failed_at;  // the last failed write
  if (!write_status)
  {
    // Room again: for a bag as big as the one closed, and twice the reserve on the disk.
    if (left_out > 0 && (!imu_bag_has_room(work_dir, closed_size, 2 * IMU_BAG_RESERVE) ||
                         std::chrono::steady_clock::now() < failed_at + IMU_BAG_RETRY_AFTER_FAILURE))
    {
      ++left_out;
      return;
    }
    char name[IMU_FILE_NAME_SIZE];
    FILE* claimed = open_new_log(name, sizeof(name), work_dir.c_str(), "imu", ep0, ".bag", "wb");
    if (!claimed && !name[0])
    {
      report_once(&name_reported,
                  " imuHandler_i300 %s name too long (more than 255 characters), not opened, folder = %s\n", "imu bag",
                  work_dir.c_str());
      return;
    }
    try
    {
      if (!claimed)
      {
        throw std::runtime_error(strerror(errno));
      }
      fclose(claimed);  // the name is the node's now; the bag writes the file afresh
      imuBag.open(name, rosbag::bagmode::Write);
      write_status = true;
      if (left_out > 0)
      {
        printf(" imuHandler_i300 imu bag %s opened, %ld samples are in no bag\n", name, left_out);
        left_out = 0;
      }
    }
    catch (const std::exception& e)
    {
      report_once(&open_reported, " imuHandler_i300 imu bag open failed, %s: %s; trying again with the next sample\n",
                  name, e.what());
      return;
    }
    // The sample that opens the bag goes into it like every one after it.
  }
  if (!imu_bag_has_room(work_dir, imuBag.getSize(), IMU_BAG_RESERVE))
  {
    closed_size = imuBag.getSize();
    // Closed while its index still fits, so that everything in it stays readable.
    const std::string name = imuBag.getFileName();
    imu_bag_close();
    printf(
        " imuHandler_i300 imu bag %s closed: less than %d KB left for it; samples are in no bag until there is room\n",
        name.c_str(), static_cast<int>(IMU_BAG_RESERVE / 1024));
    left_out = 1;
    return;
  }
  try
  {
    imuBag.write(opt.topic_pub, msg.header.stamp, msg);
  }
  catch (const rosbag::BagIOException& e)
  {
    // The disk filled faster than the check saw (another program): the bag is closed at once,
    // and what it held before stays as readable as the failed write left it.
    report_once(&io_reported, " imuHandler_i300 imu bag write failed, %s: %s; the bag is closed\n",
                imuBag.getFileName().c_str(), e.what());
    closed_size = imuBag.getSize();
    failed_at = std::chrono::steady_clock::now();
    imu_bag_close();
    left_out = 1;
  }
  catch (const std::exception& e)
  {
    // A sample the bag refuses (a stamp of 0): only that sample is not in the bag.
    report_once(&write_reported, " imuHandler_i300 imu bag write failed, %s: %s; such samples are not in the bag\n",
                imuBag.getFileName().c_str(), e.what());
  }
}

void finish_lines()
{
  stim300_state.finish_lines();
  i300_state.finish_lines();
}

void imuHandler_stim300(const unsigned char* data, int len)
{
  handler_state_t<raw_stim300_t>& st = stim300_state;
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
  handler_state_t<raw_hw_i300_t>& st = i300_state;
  ros::Time stamp;
  if (!take_datagram("imuHandler_i300", &st, data, len, IMU_I300_DATAGRAM_LEN, decode_raw_hw_i300_OXA3, I300_0XA3_LEN,
                     "imuHandler_i300 decode_raw_hw_i300_OXA3 failed", &stamp))
  {
    return;
  }
  imu_bag_deliver(make_imu_msg(st.rec, stamp));
  write_text_line(&st);
}

bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  const options_t def;
  ParamReader p(nh);
  p.get("imu_id", &o->imu_id, def.imu_id)
      .get("imu_type", &o->imu_type, def.imu_type)
      .get_port("listen_port", &o->listen_port, def.listen_port)
      .get("topic_pub", &o->topic_pub, def.topic_pub)
      .get("mcs_ip", &o->mcs_ip, def.mcs_ip);
  if (o->topic_pub.empty() || o->topic_pub == "/xxx")
  {
    o->topic_pub = def.topic_pub;
  }
  return p.ok() && board_addr_param(nh, o->mcs_ip, &o->board_addr);
}

void print_options(const options_t& o, const std::string& dir)
{
  printf("work_dir    = %s\n", dir.c_str());
  printf("imu_id      = %d\n", o.imu_id);
  printf("imu_type    = %d\n", o.imu_type);
  printf("listen_port = %d\n", o.listen_port);
  printf("topic_pub   = %s\n", o.topic_pub.c_str());
  print_board_addr(o.mcs_ip);
}

namespace
{
// The steps of run up to the join; the exit status. The publishers are left to run.
int ingest(ros::NodeHandle& nh)
{
  const int got = listener_work_dir("imu", "imu_udp", "imu", &work_dir);
  if (got <= 0)
  {
    return got < 0 ? 1 : 0;  // a failure, or stopped while waiting for the device manager
  }
  if (opt.imu_id < 0 || opt.imu_id > 2)
  {
    printf(" %s invalid imu_id = %d\n", ros::this_node::getName().c_str(), opt.imu_id);
    return 1;
  }
  print_options(opt, work_dir);

  try
  {
    pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
    pub_data = nh.advertise<sensor_msgs::Imu>(opt.topic_pub, kImuQueue);
  }
  catch (const ros::InvalidNameException& e)
  {
    printf(" %s invalid topic_pub = %s: %s\n", ros::this_node::getName().c_str(), opt.topic_pub.c_str(), e.what());
    return 1;
  }

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", opt.listen_port);
  arg.board_addr = opt.board_addr;
  if (opt.imu_type == 0)
  {
    arg.handler = imuHandler_stim300;
  }
  else if (opt.imu_type == 1)
  {
    arg.handler = imuHandler_i300;
  }
  else
  {
    printf(" %s invalid imu_type = %d\n", ros::this_node::getName().c_str(), opt.imu_type);
    return 1;
  }
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_IMU_UDP, 0}, {DEV_TYPE_IMU, opt.imu_id}};
  arg.rcvbuf = IMU_UDP_RCVBUF;

  // run_flag is not set a second time here: a stop request that came already ends the thread
  // before it opens anything.
  const bool ran = run_udprcv_thread(&arg);
  finish_lines();
  if (!ran)
  {
    return 1;
  }

  imu_bag_close();
  return 0;
}
}  // namespace

int run(ros::NodeHandle& nh, const options_t& o)
{
  opt = o;
  const int status = ingest(nh);
  // The publishers are the program's own objects: they leave the graph here, on every path, not
  // in the exit handlers after the ROS client library's own objects are gone.
  pub_stat.shutdown();
  pub_data.shutdown();
  return status;
}
}  // namespace inertia_tap
