// The camera time synchronisation with a controlled clock: ring, age rule, both matchers, the
// stamping rule and the lines they write; the queue thread on System V queues of the test's own.
#include "lens_driver/cam_sync.h"

#include <common/ros_time.h>
#include <common/testing/test_queues.h>
#include <gtest/gtest.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using lens_driver::CamSync;
using lens_driver::SYNC_INFO_NUM;

namespace
{
CAM_SYNC_MSG rec(int64_t seq, double systime, double gpstime = 0)
{
  CAM_SYNC_MSG m;
  m.seq = seq;
  m.systime = systime;
  m.gpstime = gpstime != 0 ? gpstime : 1300000000.0 + static_cast<double>(seq) * 0.1;
  return m;
}

// A module whose clock reads `now`, with no log file unless a test opens one.
class CamSyncTest : public ::testing::Test
{
 protected:
  CamSyncTest() : cs_([this] { return now_; }, [this] { return now_ - 315964800.0; }) {}

  ~CamSyncTest() override { close_log(); }

  // Stores the records in order (oldest first), with the clock at each record's receipt.
  void fill(const std::vector<CAM_SYNC_MSG>& recs)
  {
    ::testing::internal::CaptureStdout();
    for (const CAM_SYNC_MSG& m : recs)
    {
      now_ = m.systime;
      ASSERT_TRUE(cs_.store_cam_sync_msg(m));
    }
    ::testing::internal::GetCapturedStdout();
  }

  void open_log()
  {
    fp_log_ = open_memstream(&log_buf_, &log_size_);
    ASSERT_NE(fp_log_, nullptr);
    ASSERT_TRUE(cs_.log.start(fp_log_));
  }

  // The log once its writer has written every line added so far.
  std::string log_text()
  {
    EXPECT_EQ(cs_.log.flush(kWait), 0u);
    fflush(fp_log_);
    return std::string(log_buf_, log_size_);
  }

  void close_log()
  {
    if (fp_log_)
    {
      cs_.log.stop();
      fclose(fp_log_);
      fp_log_ = nullptr;
    }
    free(log_buf_);
    log_buf_ = nullptr;
  }

  static constexpr std::chrono::milliseconds kWait{20000};  // for the log writer: never reached
  double now_ = 1600000000.0;
  CamSync cs_;
  FILE* fp_log_ = nullptr;
  char* log_buf_ = nullptr;
  size_t log_size_ = 0;
};

TEST_F(CamSyncTest, RingOrderAndOverwrite)
{
  CAM_SYNC_MSG ring[SYNC_INFO_NUM];
  EXPECT_EQ(cs_.ring(ring), -1);
  struct
  {
    int nth;   // records stored so far
    int slot;  // where the nth went
  } cases[] = {{1, 0}, {20, 19}, {21, 0}, {22, 1}};
  int stored = 0;
  for (const auto& c : cases)
  {
    while (stored < c.nth)
    {
      stored++;
      fill({rec(stored, 1600000000.0 + stored)});
    }
    EXPECT_EQ(cs_.ring(ring), c.slot) << "record " << c.nth;
    EXPECT_EQ(ring[c.slot].seq, c.nth);
  }
  EXPECT_EQ(ring[2].seq, 3);  // not yet overwritten
}

TEST_F(CamSyncTest, AgeRuleAtAndPastTheBound)
{
  struct
  {
    double behind;  // s the record's systime lies behind the clock at receipt
    bool stored;
  } cases[] = {{0.5, true}, {0.5001, false}, {0.0, true}, {-3.0, true}, {100.0, false}};
  for (const auto& c : cases)
  {
    CamSync cs([] { return 1000.0; });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cs.store_cam_sync_msg(rec(7, 1000.0 - c.behind)), c.stored) << c.behind;
    std::string out = ::testing::internal::GetCapturedStdout();
    CAM_SYNC_MSG ring[SYNC_INFO_NUM];
    EXPECT_EQ(cs.ring(ring), c.stored ? 0 : -1) << c.behind;
    EXPECT_EQ(out.empty(), !c.stored) << "a dropped record writes nothing: " << out;
  }
}

TEST_F(CamSyncTest, SeqWalkEnds)
{
  // Frame time t = systime + 50 ms for every record, inside the window: only the walk decides.
  const double s = 1600000000.0;
  const std::vector<int64_t> one_to_five = {1, 2, 3, 4, 5}, ten_to_14 = {10, 11, 12, 13, 14};
  const std::vector<int64_t> with_26_behind = {26, 1, 2, 3, 4, 5}, with_25_behind = {25, 1, 2, 3, 4, 5};
  const std::vector<int64_t> with_25_next = {1, 2, 3, 25, 5};
  std::vector<int64_t> full;
  for (int q = 100; q < 120; q++)
  {
    full.push_back(q);
  }
  struct
  {
    const char* what;
    const std::vector<int64_t>& seqs;  // stored oldest first
    int64_t n;
    bool found;
  } cases[] = {
      {"seq 1..5, n=3 found", one_to_five, 3, true},
      {"n=26 ends at the newest (gap 21), the 26 behind is not reached", with_26_behind, 26, false},
      {"n=25 passes the newest (gap 20) and ends at the next older (gap 21)", with_25_behind, 25, false},
      {"n=25 passes the newest (gap 20) and finds the next older", with_25_next, 25, true},
      {"seq 10..14, n=3 passes all and ends at the empty slot", ten_to_14, 3, false},
      {"full ring, n=99 passes all 20 and stops at the newest again", full, 99, false},
      {"full ring, n=100 found in the oldest slot", full, 100, true},
  };
  for (const auto& c : cases)
  {
    CamSync cs([] { return 1600000000.0; });
    ::testing::internal::CaptureStdout();
    for (int64_t q : c.seqs)
    {
      cs.store_cam_sync_msg(rec(q, s));
    }
    ::testing::internal::GetCapturedStdout();
    double sys = 0, gps = 0;
    EXPECT_EQ(cs.cam_time_sync_with_seq(c.n, s + 0.05, &sys, &gps, false), c.found) << c.what;
    EXPECT_EQ(gps, c.found ? rec(c.n, s).gpstime : 0.0) << c.what;
  }
}

TEST_F(CamSyncTest, SeqWalkAtTheInt64Limits)
{
  // Differences of such sequence numbers do not fit int64_t; the walk compares them without one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const double s = 1600000000.0;
  struct
  {
    std::vector<int64_t> seqs;  // stored oldest first
    int64_t n;
    bool found;
  } cases[] = {
      {{kMax, kMin}, kMax, false},            // the newest lies 2^64 - 1 below n: the walk ends there
      {{kMin, kMax}, kMin, true},             // the newest lies above n: passed over
      {{kMin, 0}, kMin, true},                // likewise
      {{kMax - 5, kMax}, kMax - 5, true},     // the newest above n
      {{kMax, kMax - 5}, kMax, true},         // 5 below n: passed over
      {{kMin + 21, kMin}, kMin + 21, false},  // 21 below n: ends
      {{kMin + 20, kMin}, kMin + 20, true},   // 20 below n: passed over
      {{0, kMin}, 0, false},                  // 2^63 below n: ends
  };
  for (const auto& c : cases)
  {
    CamSync cs([] { return 1600000000.0; });
    ::testing::internal::CaptureStdout();
    double gps_of_n = 0;
    for (size_t i = 0; i < c.seqs.size(); i++)
    {
      ASSERT_TRUE(cs.store_cam_sync_msg(rec(c.seqs[i], s, 1300000000.0 + static_cast<double>(i))));
      gps_of_n = c.seqs[i] == c.n ? 1300000000.0 + static_cast<double>(i) : gps_of_n;
    }
    ::testing::internal::GetCapturedStdout();
    double sys = 0, gps = 0;
    EXPECT_EQ(cs.cam_time_sync_with_seq(c.n, s + 0.05, &sys, &gps, false), c.found) << c.n;
    EXPECT_EQ(gps, c.found ? gps_of_n : 0.0) << c.n;
  }
}

TEST_F(CamSyncTest, DelayWindowsAtTheirBounds)
{
  // Binary-exact times so that a delay lands exactly on a bound.
  cs_.min_camera_delay_ = 125;
  cs_.max_camera_delay_ = 250;
  const double t = 1600000000.0;
  struct
  {
    double newest_delay_ms;  // of the newest record (seq 2); the older one (seq 1) lies 187.5 ms back
    bool seq_match;          // match of seq 2 by sequence number (closed window)
    int64_t systime_match;   // seq matched by system time (open window), 0 for none
  } cases[] = {
      {125, true, 1}, {250, true, 1}, {187.5, true, 2}, {124, false, 1}, {251, false, 1},
  };
  for (const auto& c : cases)
  {
    CamSync cs([t] { return t; });
    cs.min_camera_delay_ = cs_.min_camera_delay_;
    cs.max_camera_delay_ = cs_.max_camera_delay_;
    ::testing::internal::CaptureStdout();
    cs.store_cam_sync_msg(rec(1, t - 0.1875));
    cs.store_cam_sync_msg(rec(2, t - c.newest_delay_ms / 1000));
    ::testing::internal::GetCapturedStdout();
    double sys = 0, gps = 0;
    EXPECT_EQ(cs.cam_time_sync_with_seq(2, t, &sys, &gps, false), c.seq_match) << c.newest_delay_ms;
    if (c.seq_match)
    {
      EXPECT_EQ(cs.last_sync_seq, 2);
      EXPECT_DOUBLE_EQ(cs.last_sync_delay, c.newest_delay_ms / 1000);
    }
    EXPECT_TRUE(cs.cam_time_sync_with_systime(t, &sys, &gps, false)) << c.newest_delay_ms;
    EXPECT_EQ(cs.last_sync_seq, c.systime_match) << c.newest_delay_ms;
    EXPECT_EQ(gps, rec(c.systime_match, 0).gpstime);
  }
  // Null outputs or an empty ring: no match.
  CamSync empty([t] { return t; });
  double sys = 0, gps = 0;
  EXPECT_FALSE(empty.cam_time_sync_with_seq(1, t, &sys, &gps, false));
  EXPECT_FALSE(empty.cam_time_sync_with_systime(t, &sys, &gps, false));
  fill({rec(1, t - 0.05)});
  EXPECT_FALSE(cs_.cam_time_sync_with_systime(t, nullptr, &gps, false));
  EXPECT_FALSE(cs_.cam_time_sync_with_seq(1, t, &sys, nullptr, false));
}

TEST_F(CamSyncTest, SystimeWalkEndsPast2000Ms)
{
  // The older record (seq 1) lies inside the window; the newest (seq 2) was received long before
  // the frame (records need not arrive in time order).
  const double t = 1600000000.0;
  struct
  {
    double newest_behind;  // s
    bool reaches_older;
  } cases[] = {{2.0, true}, {2.000001, false}, {1.5, true}};
  for (const auto& c : cases)
  {
    double clock = 0;
    CamSync cs([&clock] { return clock; });
    ::testing::internal::CaptureStdout();
    for (const CAM_SYNC_MSG& m : {rec(1, t - 0.0625), rec(2, t - c.newest_behind)})
    {
      clock = m.systime;
      cs.store_cam_sync_msg(m);
    }
    ::testing::internal::GetCapturedStdout();
    double sys = 0, gps = 0;
    EXPECT_EQ(cs.cam_time_sync_with_systime(t, &sys, &gps, false), c.reaches_older) << c.newest_behind;
  }
}

TEST_F(CamSyncTest, StampingBeforeAnyMatchAndExtrapolation)
{
  open_log();
  const double s0 = 1600000000.0, g0 = 1284035218.5;
  // Before any record: the frame's own time, logged with zeros and steps 0.
  cs_.curr_image_seq = 1;
  EXPECT_EQ(cs_.stamp_frame("/cam0", s0 - 5), s0 - 5);
  EXPECT_EQ(log_text(),
            "onFrameCB /cam0                 1599999995.0000000000           0.0000000000           "
            "0.0000000000   0.000 0\n");
  // Match by sequence number at t0 = s0 + 0.1 (delay 100 ms), then frames without a record.
  fill({rec(2, s0, g0)});
  const double t0 = s0 + 0.1;
  cs_.curr_image_seq = 2;
  EXPECT_EQ(cs_.stamp_frame("/cam0", t0), g0);
  EXPECT_EQ(cs_.last_image_time, t0);
  struct
  {
    double after;  // s after t0
    int steps;
    double gps_add;
  } cases[] = {{0.05, 1, 0.1}, {0.0999, 1, 0.1}, {0.25, 2, 0.2}, {1.05, 10, 1.0}};
  for (const auto& c : cases)
  {
    cs_.curr_image_seq++;
    const double stamp = cs_.stamp_frame("/cam0", t0 + c.after);
    EXPECT_NEAR(stamp, g0 + c.gps_add, 1e-6) << c.after;
    EXPECT_EQ(stamp, g0 + c.steps * 0.1) << c.after;
    EXPECT_EQ(cs_.last_image_time, t0) << "every unmatched frame counts from the same match";
    const std::string log = log_text();
    const std::string last = log.substr(log.rfind("onFrameCB"));
    EXPECT_EQ(last.substr(last.rfind(' ')), " " + std::to_string(c.steps) + "\n") << last;
  }
}

TEST_F(CamSyncTest, SeqMatchOutsideTheWindowFallsToTheSystimeMatch)
{
  const double t = 1600000000.0;
  // seq 5 was received 300 ms before its frame (outside); seq 4's delay of 60 ms lies inside.
  fill({rec(5, t - 0.3), rec(4, t - 0.06)});
  now_ = t;
  cs_.curr_image_seq = 5;
  EXPECT_EQ(cs_.stamp_frame("/cam0", t), rec(4, 0).gpstime);
  EXPECT_EQ(cs_.last_sync_seq, 4);
}

TEST_F(CamSyncTest, StampsDoNotDependOnTheLogFile)
{
  const double s = 1600000000.0;
  auto run = [&](bool with_log)
  {
    CamSync cs([&] { return now_; });
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = nullptr;
    if (with_log)
    {
      fp = open_memstream(&buf, &size);
      cs.log.start(fp);
    }
    std::vector<double> stamps;
    ::testing::internal::CaptureStdout();
    // Frames every 100 ms with a 40 ms delay; records 3 and 6 are lost, frame 8 comes 150 ms late.
    for (int i = 1; i <= 10; i++)
    {
      now_ = s + i * 0.1;
      if (i != 3 && i != 6)
      {
        cs.store_cam_sync_msg(rec(i, now_));
      }
      cs.curr_image_seq = i;
      stamps.push_back(cs.stamp_frame("/cam0", now_ + (i == 8 ? 0.19 : 0.04)));
    }
    ::testing::internal::GetCapturedStdout();
    if (fp)
    {
      cs.log.stop();
      fclose(fp);
      free(buf);
    }
    return stamps;
  };
  const std::vector<double> with = run(true);
  EXPECT_EQ(with, run(false));
  EXPECT_EQ(with[0], rec(1, 0).gpstime);
  EXPECT_NEAR(with[2], rec(3, 0).gpstime, 1e-6) << "a lost record: one step from the last match";
}

TEST_F(CamSyncTest, ExactLines)
{
  const double t = 1600000000.0;
  now_ = t - 0.0625;
  // Store line: on standard output without a log file, into the log with one.
  ::testing::internal::CaptureStdout();
  cs_.store_cam_sync_msg(rec(42, t - 0.125, 1284035218.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " cam_sync_msg_que_handler  1599999999.938 000000042 1599999999.875 1284035218.500\n");
  open_log();
  ::testing::internal::CaptureStdout();
  cs_.store_cam_sync_msg(rec(43, t - 0.0625, 1284035218.625));
  double sys = 0, gps = 0;
  cs_.curr_image_seq = 42;
  ASSERT_TRUE(cs_.cam_time_sync_with_seq(42, t, &sys, &gps, true));
  ASSERT_TRUE(cs_.cam_time_sync_with_systime(t, &sys, &gps, true));
  EXPECT_EQ(cs_.stamp_frame("/lens_driver_node", t), 1284035218.5);
  cs_.curr_image_seq = 43;
  EXPECT_EQ(cs_.stamp_frame("/lens_driver_node", t + 0.5), 1284035218.5 + 5 * 0.1);
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string seq_line =
      "cam_time_sync_with_seq success 000000042 1600000000.000 1599999999.875 1284035218.500 "
      "1284035218.500\n";
  const std::string systime_line =
      "cam_time_sync_with_systime success 1600000000.000 1599999999.938 1284035218.625 "
      "62.500\n";
  EXPECT_EQ(out, seq_line + systime_line);
  EXPECT_EQ(log_text(), " cam_sync_msg_que_handler  1599999999.938 000000043 1599999999.938 1284035218.625\n" +
                            seq_line + systime_line + seq_line +
                            "onFrameCB /lens_driver_node     1600000000.0000000000  1599999999.8750000000  "
                            "1284035218.5000000000 125.000 0\n"
                            "onFrameCB /lens_driver_node     1600000000.5000000000  1600000000.3750000000  "
                            "1284035219.0000000000 125.000 5\n");
  // The topic callback only prints.
  common::cam_sync_ros_msg::Ptr msg(new common::cam_sync_ros_msg);
  msg->seq = 7;
  msg->systime = 1600000000.25;
  msg->gpstime = 1284035218.5;
  ::testing::internal::CaptureStdout();
  cs_.cam_sync_ros_msg_handler(msg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "cam_sync_ros_msg_handler 1284035199.937500 000000007 1600000000.250000 1284035218.500000\n");
  CAM_SYNC_MSG ring[SYNC_INFO_NUM];
  EXPECT_EQ(cs_.ring(ring), 1) << "the topic fills the ring only when asked to";
  // Fed from the topic: the same age rule and store line as a record from the queue.
  cs_.feed_ring_from_ros_ = true;
  for (double age : {0.5001, 0.25})
  {
    msg->systime = now_ - age;
    ::testing::internal::CaptureStdout();
    cs_.cam_sync_ros_msg_handler(msg);
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(cs_.ring(ring), 2);
  EXPECT_EQ(ring[2].seq, 7);
  EXPECT_EQ(ring[2].systime, now_ - 0.25);
  const std::string log = log_text();
  EXPECT_EQ(log.substr(log.rfind(" cam_sync_msg_que_handler")),
            " cam_sync_msg_que_handler  1599999999.938 000000007 1599999999.688 1284035218.500\n");
}

TEST_F(CamSyncTest, ARecordWhoseGpsTimeNoRosTimeHoldsNeverEntersTheRing)
{
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct
  {
    const char* what;
    double gpstime;
    bool stored;
  } cases[] = {
      {"a week before the GPS epoch", -604800.0, false},
      {"2^32 s", 4294967296.0, false},
      {"1e300 s", 1e300, false},
      {"not a number", nan, false},
      {"+inf", inf, false},
      {"-inf", -inf, false},
      {"the last second a ROS time holds", 4294967295.5, true},
      {"a usual time", 1300000000.25, true},
  };
  common::cam_sync_ros_msg::Ptr msg(new common::cam_sync_ros_msg);
  cs_.feed_ring_from_ros_ = true;
  uint64_t dropped = 0;
  int stored = 0;
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases)
  {
    ros::Time t;
    EXPECT_EQ(sec_to_ros_time(c.gpstime, &t), c.stored) << c.what;
    // By the queue (the queue thread stores what it receives) and by the topic.
    EXPECT_EQ(cs_.store_cam_sync_msg(rec(1, now_, c.gpstime)), c.stored) << c.what;
    msg->seq = 2;
    msg->systime = now_;
    msg->gpstime = c.gpstime;
    cs_.cam_sync_ros_msg_handler(msg);
    dropped += c.stored ? 0 : 2;
    stored += c.stored ? 2 : 0;
    EXPECT_EQ(cs_.records_outside_ros_time(), dropped) << c.what;
    CAM_SYNC_MSG ring[SYNC_INFO_NUM];
    EXPECT_EQ(cs_.ring(ring), stored - 1) << c.what;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string said =
      " cam_sync_msg_que_handler gps time -604800.000000 s (seq 1) is outside the ROS time range, record dropped "
      "(said once; the count follows when the camera stops)\n";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find("outside the ROS time range"), out.rfind("outside the ROS time range")) << "said once:\n" << out;
  cs_.clear_counts();
  EXPECT_EQ(cs_.records_outside_ros_time(), 0u);
  // A record whose systime is not a number cannot pass the age rule.
  EXPECT_FALSE(cs_.store_cam_sync_msg(rec(3, nan)));

  // An extrapolation past the last ROS second: the frame's own time, logged as without a match.
  CamSync edge([this] { return now_; });
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(edge.store_cam_sync_msg(rec(1, now_, 4294967295.875)));
  ::testing::internal::GetCapturedStdout();
  edge.curr_image_seq = 1;
  EXPECT_EQ(edge.stamp_frame("/cam0", now_ + 0.05), 4294967295.875);
  edge.curr_image_seq = 2;
  EXPECT_EQ(edge.stamp_frame("/cam0", now_ + 0.25), now_ + 0.25);
  ros::Time t;
  EXPECT_TRUE(sec_to_ros_time(now_ + 0.25, &t));
}

// A log file whose writes wait at a gate until the test opens it: a disk that stalls.
struct Gate
{
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;   // writes begun
  std::string text;  // what was written

  static ssize_t write(void* cookie, const char* buf, size_t size)
  {
    Gate* g = static_cast<Gate*>(cookie);
    std::unique_lock<std::mutex> lock(g->mutex);
    g->entered++;
    g->changed.notify_all();
    g->changed.wait(lock, [g] { return g->open; });
    g->text.append(buf, size);
    return static_cast<ssize_t>(size);
  }

  FILE* file() { return fopencookie(this, "w", cookie_io_functions_t{nullptr, &Gate::write, nullptr, nullptr}); }

  bool wait_entered(int n)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  }

  void release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

  std::string written()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

TEST_F(CamSyncTest, ALogThatStallsHoldsUpNeitherTheStoreNorTheStamps)
{
  // Frames every 100 ms with a 40 ms delay; records 3 and 6 are lost, frame 8 comes 150 ms late.
  const double s = 1600000000.0;
  auto road = [s](CamSync& cs, double& now)
  {
    std::vector<double> stamps;
    for (int i = 1; i <= 10; i++)
    {
      now = s + i * 0.1;
      if (i != 3 && i != 6)
      {
        cs.store_cam_sync_msg(rec(i, now));
      }
      cs.curr_image_seq = i;
      cs.log.add(" onFrameCB %.3lf %09ld\n", now, static_cast<long>(i));
      stamps.push_back(cs.stamp_frame("/cam0", now + (i == 8 ? 0.19 : 0.04)));
    }
    return stamps;
  };
  // The same road with a log that takes every line at once.
  open_log();
  const std::vector<double> want = road(cs_, now_);
  const std::string want_log = log_text();

  Gate gate;
  FILE* fp = gate.file();
  ASSERT_NE(fp, nullptr);
  double clock = 0;
  CamSync cs([&clock] { return clock; });
  ASSERT_TRUE(cs.log.start(fp));
  // The writer is held in its first line; the road runs to its end meanwhile.
  auto done = std::async(std::launch::async,
                         [&]
                         {
                           cs.log.add("held\n");
                           EXPECT_TRUE(gate.wait_entered(1)) << "the writer never began its first line";
                           return road(cs, clock);
                         });
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::string written_meanwhile = gate.written();
  gate.release();
  const std::vector<double> stamps = done.get();
  EXPECT_TRUE(finished) << "the store or the stamping waited for the log";
  EXPECT_EQ(written_meanwhile, "");
  EXPECT_EQ(stamps, want);
  // Every line arrives after the release, in order.
  cs.log.stop();
  EXPECT_EQ(gate.written(), "held\n" + want_log);
  fclose(fp);
}

// Standard error goes to a file while one lives, which the test reads as it goes.
class StderrFile
{
 public:
  StderrFile()
  {
    char path[] = "/tmp/cam_sync_test_stderr_XXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }

  ~StderrFile()
  {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    unlink(path_.c_str());
  }

  std::string text() const
  {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  size_t count(const std::string& what) const
  {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
    {
      n++;
    }
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The queue thread on queues of the test's own keys, removed at the end.
class CamSyncQueueThread : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
    {
      msgQueId[i] = -1;
    }
    cam_sync_detail::que_keys = queues_.keys();
  }

  void TearDown() override { cam_sync_detail::que_keys = nullptr; }

  void remove_queues() { queues_.remove(); }

  // Waits (deadline 10 s) until the ring's newest slot is `slot`.
  static bool wait_for_slot(CamSync& cs, int slot)
  {
    CAM_SYNC_MSG ring[SYNC_INFO_NUM];
    return common_testing::wait_for([&] { return cs.ring(ring) == slot; }, 10.0);
  }

  common_testing::TestQueues queues_;  // removed at the end
};

TEST_F(CamSyncQueueThread, UnusableQueueStartsNoThread)
{
  for (int id : {-1, 8})
  {
    CamSync cs;
    cs.camera_id_ = id;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(cs.start_queue_thread());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error in initCamSyncMsgQueByCamId, invalid CamId = " + std::to_string(id) +
                  "\n cam_sync_msg_que_handler not started: the queue of camera_id " + std::to_string(id) +
                  " cannot be used, frames are stamped without trigger records\n");
    cs.stop_queue_thread();  // nothing to stop
  }
}

TEST_F(CamSyncQueueThread, StoresFreshRecordsAndStops)
{
  CamSync cs;
  cs.camera_id_ = 2;
  char* buf = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&buf, &size);
  cs.log.start(fp);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(cs.start_queue_thread());
  // A record left from an earlier run is dropped; fresh ones are stored in order.
  CAM_SYNC_MSG stale = rec(1, timeget_syssec() - 60);
  ASSERT_EQ(sendCamSyncMsgQueById(2, stale), 1);
  ASSERT_EQ(sendCamSyncMsgQueById(2, rec(2, timeget_syssec())), 1);
  ASSERT_EQ(sendCamSyncMsgQueById(2, rec(3, timeget_syssec())), 1);
  EXPECT_TRUE(wait_for_slot(cs, 1));
  cs.stop_queue_thread();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" cam_sync_msg_que_handler = 2\n"), std::string::npos) << out;
  CAM_SYNC_MSG ring[SYNC_INFO_NUM];
  EXPECT_EQ(cs.ring(ring), 1);
  EXPECT_EQ(ring[0].seq, 2);
  EXPECT_EQ(ring[1].seq, 3);
  cs.log.stop();
  EXPECT_EQ(std::string(buf, size).find(" cam_sync_msg_que_handler  "), 0u);
  fclose(fp);
  free(buf);
}

TEST_F(CamSyncQueueThread, RemovedQueueDoesNotSpinAndStops)
{
  CamSync cs;
  cs.camera_id_ = 0;
  ::testing::internal::CaptureStdout();
  StderrFile err;
  ASSERT_TRUE(cs.start_queue_thread());
  remove_queues();  // every receive fails at once from here on
  // The retry after the pause has failed too: a thread that spins has failed many times by then.
  const bool retried = common_testing::wait_for([&] { return err.count("msgrcv failed") >= 2; });
  cs.stop_queue_thread();
  ::testing::internal::GetCapturedStdout();
  const size_t failures = err.count("msgrcv failed");
  EXPECT_TRUE(retried) << err.text();
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 5u) << "a failed receive is retried at a pace, not at once:\n" << err.text();
}
// A disk that does not take the lines (frozen) when the writer stops: the stop waits for it, says
// every 5 s how many lines wait, and once the disk is back every line is written, in order.
TEST(LogWriter, StopWaitsForAFrozenDiskAndSaysWhatWaits)
{
  Gate gate;
  FILE* fp = gate.file();
  ASSERT_NE(fp, nullptr);
  lens_driver::LogWriter log;
  // The gate opens as the test leaves, a failed check included: the writer's end waits for it.
  struct OpenAtEnd
  {
    Gate& gate;
    ~OpenAtEnd() { gate.release(); }
  } open_at_end{gate};
  ASSERT_TRUE(log.start(fp));
  for (int i = 0; i < 3; i++)
  {
    log.add("line %d\n", i);
  }
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_EQ(log.flush(std::chrono::milliseconds(50)), 3u) << "a bounded flush gives nothing up";

  std::mutex mutex;
  std::condition_variable said_changed;
  std::vector<uint64_t> said;
  auto stopped = std::async(std::launch::async,
                            [&]
                            {
                              log.stop(
                                  [&](uint64_t waiting)
                                  {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    said.push_back(waiting);
                                    said_changed.notify_all();
                                  });
                            });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(said_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !said.empty(); }))
        << "the stop never said what waits";
    EXPECT_EQ(said.empty() ? 0u : said[0], 3u) << "the line under way counts as waiting";
  }
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stop gave up";
  EXPECT_EQ(gate.written(), "");

  // The disk comes back: every line lands, and the stop says once that they are written.
  gate.release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(gate.written(), "line 0\nline 1\nline 2\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said.back(), 0u);
    for (size_t i = 0; i + 1 < said.size(); i++)
    {
      EXPECT_GT(said[i], 0u) << i;
    }
  }
  EXPECT_FALSE(log.running());
  log.add("after the end\n");  // taken by nobody
  EXPECT_EQ(log.flush(std::chrono::milliseconds(50)), 0u);
  fclose(fp);
  EXPECT_EQ(gate.written(), "line 0\nline 1\nline 2\n");
}

}  // namespace
