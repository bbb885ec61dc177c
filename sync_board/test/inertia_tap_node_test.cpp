// inertia_tap as a node, in a private ROS graph with rigwarden (the save-path service) and the
// board simulator in this process, on 127.0.0.1 and free ports only.
#include <board_sim/encode.h>
#include <board_sim/simulator.h>
#include <common/data_save_path_ros_srv.h>
#include <common/device_status_ros_msg.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>
#include <sys/wait.h>
#include <test_harness/ros_graph.h>

#include <algorithm>
#include <boost/function.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listener_test_util.h"
#include "sync_board/time_tag.h"

namespace
{
using common_testing::wait_for;
using listener_test::Clock;
using listener_test::occurrences;
using listener_test::udp_inode;

common_testing::RosGraph& graph() { return listener_test::TestGraph::graph(); }
ros::NodeHandle& nh() { return listener_test::TestGraph::nh(); }

// Datagrams per second the simulator sends in these tests: slow enough for the status publisher's
// queue of 1 under a loaded machine.
constexpr double kRateHz = 20;

std::string read_file(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> list_dir(const std::string& dir)
{
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str()))
  {
    while (dirent* e = readdir(d))
    {
      const std::string n = e->d_name;
      if (n != "." && n != "..")
      {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
  {
    out.push_back(l + "\n");
  }
  return out;
}

// GPS seconds of the first datagram of a raw log of STIM300 datagrams.
double first_gps(const std::string& raw)
{
  long seq;
  int week = 0, sow = 0, usec = 0;
  parse_time_tag(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), &seq, &week, &sow,
                 &usec);
  return time_tag_gpssec(week, sow, usec);
}

// The stamps of the messages, for failure messages.
std::string stamps_of(const std::vector<sensor_msgs::Imu>& msgs)
{
  std::string s;
  for (const sensor_msgs::Imu& m : msgs)
  {
    s += std::to_string(m.header.stamp.toSec()) + " ";
  }
  return s;
}

struct Status
{
  int type, id, status;
  bool operator==(const Status& o) const { return type == o.type && id == o.id && status == o.status; }
};

std::ostream& operator<<(std::ostream& os, const Status& s)
{
  return os << "{" << s.type << "," << s.id << "," << s.status << "}";
}

class InertiaTapNodeTest : public testing::Test
{
 protected:
  static void SetUpTestSuite() { listener_test::TestGraph::start("inertia_tap_node_test"); }
  static void TearDownTestSuite() { listener_test::TestGraph::stop(); }

  void SetUp() override
  {
    char tmpl[] = "/tmp/inertia_tap_node_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // The node binds the port by number and opens it again after a silence: one the kernel never
    // hands out by itself.
    port_ = common_testing::free_settled_port(SOCK_DGRAM);
    imu_sub_ = nh().subscribe<sensor_msgs::Imu>("/imu_raw", 10000,
                                                boost::function<void(const sensor_msgs::Imu::ConstPtr&)>(
                                                    [this](const sensor_msgs::Imu::ConstPtr& m)
                                                    {
                                                      std::lock_guard<std::mutex> lock(mu_);
                                                      imu_.push_back(*m);
                                                    }),
                                                ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());
    stat_sub_ = nh().subscribe<common::device_status_ros_msg>(
        "/device_status_ros_msg", 10000,
        boost::function<void(const common::device_status_ros_msg::ConstPtr&)>(
            [this](const common::device_status_ros_msg::ConstPtr& m)
            {
              std::lock_guard<std::mutex> lock(mu_);
              status_.push_back({m->type, m->id, m->status});
            }),
        ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());
  }

  void TearDown() override
  {
    imu_sub_.shutdown();
    stat_sub_.shutdown();
    for (pid_t pid : {tap_, rigwarden_})
    {
      if (pid > 0)
      {
        graph().stop(pid);
      }
    }
    const std::string rm = "rm -rf '" + tmp_ + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
  }

  void startRigwarden()
  {
    rigwarden_ = graph().start({RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + tmp_, "_mcs_ip:=127.0.0.1",
                                "_boardctl_port:=" + std::to_string(no_board_.port())});
  }

  pid_t startTap(const std::vector<std::string>& params, const std::string& name = "imu_tap")
  {
    std::vector<std::string> argv = {INERTIA_TAP, "__name:=" + name, "_listen_port:=" + std::to_string(port_)};
    argv.insert(argv.end(), params.begin(), params.end());
    tap_ = graph().start(argv);
    tap_name_ = "/" + name;
    return tap_;
  }

  // Waits until the node has made its first announcements and has just opened its server again
  // after two seconds of silence: the stream started now is read as it comes and no idle reopening
  // can lose its first datagrams.
  void waitListening()
  {
    unsigned long first = 0;
    ASSERT_TRUE(wait_for([&] { return (first = udp_inode(port_)) != 0; }, 60)) << graph().output(tap_);
    ASSERT_NE(listener_test::wait_reopened(port_, first), 0u) << graph().output(tap_);
  }

  // Waits until this process has the node's topics: two sets of its announcements (once a second
  // until the first datagram) have arrived here, and the node sends its samples here. A connection
  // still being made when the stream starts would miss its first messages; those would be this
  // test's loss, not the node's.
  void waitSubscribed()
  {
    ASSERT_TRUE(
        wait_for([&] { return statuses().size() >= 4 && listener_test::publishes_here(tap_name_, "/imu_raw"); }, 60))
        << statuses().size() << " reports\n"
        << graph().output(tap_);
  }

  // The run directory's imu folder (rigwarden makes one run directory below tmp_).
  std::string imuDir()
  {
    const std::vector<std::string> runs = list_dir(tmp_);
    return runs.size() == 1 ? tmp_ + "/" + runs[0] + "/imu" : "";
  }

  // The file of the folder with this ending; "" when there is not exactly one.
  std::string fileEnding(const std::string& ending)
  {
    std::string found;
    int n = 0;
    for (const std::string& f : list_dir(imuDir()))
    {
      if (f.size() >= ending.size() && f.compare(f.size() - ending.size(), ending.size(), ending) == 0)
      {
        found = imuDir() + "/" + f;
        n++;
      }
    }
    return n == 1 ? found : "";
  }

  std::unique_ptr<board_sim::Simulator> startSim(const board_sim::sim_config_t& extra)
  {
    board_sim::sim_config_t c = extra;
    c.imu_port = port_;
    c.trigger_port = 0;
    c.sync_port = 0;
    c.command_port = 0;
    c.stream_from_start = true;
    std::unique_ptr<board_sim::Simulator> sim(new board_sim::Simulator(c, nullptr));
    std::string err;
    EXPECT_TRUE(sim->start(&err)) << err;
    return sim;
  }

  size_t imuCount()
  {
    std::lock_guard<std::mutex> lock(mu_);
    return imu_.size();
  }
  std::vector<sensor_msgs::Imu> imu()
  {
    std::lock_guard<std::mutex> lock(mu_);
    return imu_;
  }
  std::vector<Status> statuses()
  {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  // The reports with status 2 (active) received so far.
  size_t activeCount()
  {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(
        std::count_if(status_.begin(), status_.end(), [](const Status& s) { return s.status == 2; }));
  }

  // Stops the node with SIGINT and expects it to end by itself with status 0.
  void stopTap()
  {
    const int st = graph().stop(tap_, SIGINT, 30.0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << graph().output(tap_);
  }

  std::string tmp_;
  int port_ = 0;
  pid_t rigwarden_ = 0, tap_ = 0;
  std::string tap_name_;                 // the full node name of tap_
  common_testing::ClosedPort no_board_;  // the device manager's board: nobody listens there
  ros::Subscriber imu_sub_, stat_sub_;
  std::mutex mu_;
  std::vector<sensor_msgs::Imu> imu_;
  std::vector<Status> status_;
};

// The text log line of a sample, written out here in full.
std::string text_line(long seq, int week, int sow, int usec, const double (&v)[6], unsigned status)
{
  char line[512];
  snprintf(line, sizeof(line), " %09ld %04d %07d %06d %13.10lf %13.10lf %13.10lf %13.10lf %13.10lf %13.10lf %X\n", seq,
           week, sow, usec, v[0], v[1], v[2], v[3], v[4], v[5], status);
  return line;
}

TEST_F(InertiaTapNodeTest, Stim300SamplesArePublishedLoggedAndReported)
{
  startRigwarden();
  startTap({"_imu_id:=1", "_imu_type:=0", "_topic_pub:=/xxx"});
  waitSubscribed();
  waitListening();
  constexpr int kCount = 25;
  board_sim::sim_config_t c;
  c.imu_rate_hz = kRateHz;
  c.imu_count = kCount;
  auto sim = startSim(c);
  ASSERT_TRUE(wait_for([this] { return lines(read_file(fileEnding(".txt"))).size() >= kCount; }, 60))
      << graph().output(tap_);
  // Messages and the reports of the 10th and 20th datagram still on their way.
  wait_for([this] { return imuCount() >= kCount && activeCount() >= 4; }, 60);
  stopTap();
  EXPECT_EQ(sim->counts().imu.sent, kCount);

  const std::string out = graph().output(tap_);
  EXPECT_NE(out.find("work_dir    = " + imuDir() + "\nimu_id      = 1\nimu_type    = 0\nlisten_port = " +
                     std::to_string(port_) + "\ntopic_pub   = /imu_raw\n"),
            std::string::npos)
      << out;

  // The raw log holds exactly what was sent: datagram k is the simulator's sample k behind the
  // header with sequence number k + 1, the stamps 1/kRateHz apart.
  const std::string raw = read_file(fileEnding(".log"));
  ASSERT_EQ(raw.size(), static_cast<size_t>(kCount * IMU_STIM300_DATAGRAM_LEN));
  const std::vector<std::string> text = lines(read_file(fileEnding(".txt")));
  ASSERT_EQ(text.size(), static_cast<size_t>(kCount));
  // The samples' publisher drops a message only for a subscriber more than its queue behind; the
  // messages are looked up by their stamp all the same.
  const std::vector<sensor_msgs::Imu> msgs = imu();
  EXPECT_GE(msgs.size(), static_cast<size_t>(kCount / 2));
  std::map<ros::Time, sensor_msgs::Imu> by_stamp;
  for (const sensor_msgs::Imu& m : msgs)
  {
    EXPECT_TRUE(by_stamp.emplace(m.header.stamp, m).second) << m.header.stamp;
  }
  size_t matched = 0;
  double first_gps = 0;
  for (int k = 0; k < kCount; k++)
  {
    SCOPED_TRACE(k);
    const unsigned char* d = reinterpret_cast<const unsigned char*>(raw.data()) + k * IMU_STIM300_DATAGRAM_LEN;
    long seq;
    int week, sow, usec;
    ASSERT_EQ(parse_time_tag(d, IMU_STIM300_DATAGRAM_LEN, &seq, &week, &sow, &usec), 1);
    EXPECT_EQ(seq, k + 1);
    const double gps = time_tag_gpssec(week, sow, usec);
    if (k == 0)
    {
      first_gps = gps;
      const double gps_now = ros::WallTime::now().toSec() - 315964800.0;
      EXPECT_NEAR(gps, gps_now, 60.0);
    }
    EXPECT_NEAR(gps - first_gps, k / kRateHz, 1e-6);
    const board_sim::stim300_sample_t s = board_sim::stim300_signal(static_cast<uint64_t>(k));
    unsigned char sent[IMU_STIM300_DATAGRAM_LEN];
    ASSERT_EQ(board_sim::encode_stim300_datagram({seq, week, sow, usec}, s, sent, sizeof(sent)),
              IMU_STIM300_DATAGRAM_LEN);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), sizeof(sent)),
              std::string(reinterpret_cast<const char*>(sent), sizeof(sent)));

    const double v[6] = {s.gyro[0] / 2097152.0, s.gyro[1] / 2097152.0, s.gyro[2] / 2097152.0,
                         s.acc[0] / 4194304.0,  s.acc[1] / 4194304.0,  s.acc[2] / 4194304.0};
    const auto found = by_stamp.find(ros::Time(gps));  // the stamp is the header's GPS time
    if (found != by_stamp.end())
    {
      const sensor_msgs::Imu& m = found->second;
      matched++;
      EXPECT_EQ(m.header.frame_id, "imu");
      EXPECT_EQ(m.angular_velocity.x, v[0]);
      EXPECT_EQ(m.angular_velocity.y, v[1]);
      EXPECT_EQ(m.angular_velocity.z, v[2]);
      EXPECT_EQ(m.linear_acceleration.x, v[3]);
      EXPECT_EQ(m.linear_acceleration.y, v[4]);
      EXPECT_EQ(m.linear_acceleration.z, v[5]);
      EXPECT_EQ(m.orientation.w, 0);
    }
    // The simulator's status bytes are 0, so is the status field.
    EXPECT_EQ(text[static_cast<size_t>(k)], text_line(seq, week, sow, usec, v, 0));
  }

  EXPECT_EQ(matched, msgs.size());  // every message is one of the datagrams

  // Status 1 for the listener and IMU 1 once a second until the first datagram (the first set may
  // go out before this subscriber is connected), then status 2 with the 10th and 20th datagram.
  // (Two seconds after the last datagram the announcements begin again; those are left out.)
  std::vector<Status> st = statuses();
  while (!st.empty() && st.back().status == 1)
  {
    st.pop_back();
  }
  const Status a1{4, 0, 1}, b1{6, 1, 1}, a2{4, 0, 2}, b2{6, 1, 2};
  ASSERT_GE(st.size(), 8u);
  const size_t starts = st.size() - 4;
  EXPECT_TRUE(starts >= 4 && starts % 2 == 0) << starts;
  for (size_t i = 0; i < starts; i++)
  {
    EXPECT_EQ(st[i], i % 2 ? b1 : a1) << i;
  }
  EXPECT_EQ(std::vector<Status>(st.begin() + static_cast<long>(starts), st.end()),
            (std::vector<Status>{a2, b2, a2, b2}));
}

TEST_F(InertiaTapNodeTest, BadDatagramsAreCountedLoggedRawAndNotPublished)
{
  startRigwarden();
  startTap({"_imu_id:=2", "_imu_type:=0"});
  waitSubscribed();
  waitListening();
  constexpr int kCount = 30;
  board_sim::sim_config_t c;
  c.imu_rate_hz = kRateHz;
  c.imu_count = kCount;
  c.imu_faults.bad_crc_every = 4;
  c.imu_faults.wrong_length_every = 7;  // one byte short
  c.imu_faults.no_digits_every = 9;
  auto sim = startSim(c);

  std::vector<long> good;
  size_t raw_size = 0, short_ones = 0, bad_crc = 0, no_digits = 0;
  for (long k = 1; k <= kCount; k++)
  {
    const bool shorter = k % 7 == 0, crc = k % 4 == 0, digits = k % 9 == 0;
    raw_size += shorter ? 79 : 80;
    // The length is checked first, then the header, then the CRC.
    short_ones += shorter;
    no_digits += !shorter && digits;
    bad_crc += !shorter && !digits && crc;
    if (!shorter && !crc && !digits)
    {
      good.push_back(k);
    }
  }
  ASSERT_TRUE(wait_for([&] { return read_file(fileEnding(".log")).size() >= raw_size; }, 60)) << graph().output(tap_);
  ASSERT_TRUE(wait_for([&] { return lines(read_file(fileEnding(".txt"))).size() >= good.size(); }, 60));
  // Messages and the reports of the 10th, 20th and 30th datagram still on their way.
  wait_for([&] { return imuCount() >= good.size() && activeCount() >= 6; }, 60);
  stopTap();

  const std::string raw = read_file(fileEnding(".log"));
  EXPECT_EQ(raw.size(), raw_size);
  // Only the good datagrams were published (a subscriber far behind may have missed some).
  std::set<long> published;
  for (const sensor_msgs::Imu& m : imu())
  {
    const double at = m.header.stamp.toSec() - ros::Time(first_gps(raw)).toSec();
    published.insert(std::lround(at * kRateHz) + 1);
  }
  EXPECT_GE(published.size(), good.size() / 2);
  for (long k : published)
  {
    EXPECT_TRUE(std::find(good.begin(), good.end(), k) != good.end()) << k;
  }
  // Each kind of line at most once a second, the ones not printed counted (in the lines that
  // follow and at the end).
  const std::string out = graph().output(tap_);
  EXPECT_EQ(occurrences(out, " imuHandler_stim300 invalid len"), static_cast<long>(short_ones)) << out;
  EXPECT_EQ(occurrences(out, " imuHandler_stim300 decode time failed"), static_cast<long>(no_digits)) << out;
  EXPECT_EQ(occurrences(out, " imuHandler_stim300 decode_stim300 failed"), static_cast<long>(bad_crc)) << out;
  EXPECT_NE(out.find(" imuHandler_stim300 invalid len = 79\n"), std::string::npos) << out;  // the first as it was
  EXPECT_NE(out.find(" imuHandler_stim300 decode time failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" imuHandler_stim300 decode_stim300 failed\n"), std::string::npos) << out;
  std::vector<long> logged;
  for (const std::string& l : lines(read_file(fileEnding(".txt"))))
  {
    logged.push_back(std::stol(l));
  }
  EXPECT_EQ(logged, good);
  // Every tenth datagram reports, whether it was valid or not.
  std::vector<Status> active;
  for (const Status& s : statuses())
  {
    if (s.status == 2)
    {
      active.push_back(s);
    }
  }
  const Status a2{4, 0, 2}, b2{6, 2, 2};
  EXPECT_EQ(active, (std::vector<Status>{a2, b2, a2, b2, a2, b2}));
}

TEST_F(InertiaTapNodeTest, ServerReopensAfterSilenceAndReceivesAgain)
{
  startRigwarden();
  startTap({"_imu_id:=0", "_imu_type:=0"});
  waitSubscribed();
  waitListening();
  board_sim::sim_config_t c;
  c.imu_rate_hz = kRateHz;
  c.imu_count = 20;
  c.imu_faults.pause_s = 3.5;  // after datagram 10
  c.imu_faults.pause_after = 10;
  auto sim = startSim(c);
  // Once the stream flows the server stays open until the pause.
  ASSERT_TRUE(wait_for([this] { return lines(read_file(fileEnding(".txt"))).size() >= 1; }, 60))
      << graph().output(tap_);
  const unsigned long flowing = udp_inode(port_);
  ASSERT_TRUE(wait_for([this] { return lines(read_file(fileEnding(".txt"))).size() >= 10; }, 60))
      << graph().output(tap_);
  EXPECT_EQ(udp_inode(port_), flowing);
  // Every datagram after the pause arrives, on a server opened during the pause, and is published.
  ASSERT_TRUE(wait_for([this] { return lines(read_file(fileEnding(".txt"))).size() >= 20; }, 60))
      << read_file(fileEnding(".txt")) << graph().output(tap_);
  EXPECT_NE(udp_inode(port_), flowing);
  EXPECT_NE(udp_inode(port_), 0u);
  EXPECT_EQ(sim->counts().imu.pauses, 1);
  const std::vector<std::string> text = lines(read_file(fileEnding(".txt")));
  EXPECT_EQ(std::stol(text[10]), 11);
  EXPECT_EQ(std::stol(text[19]), 20);
  ASSERT_TRUE(wait_for(
      [this]
      {
        const std::vector<sensor_msgs::Imu> m = imu();
        return !m.empty() && (m.back().header.stamp - m.front().header.stamp).toSec() > 3.0;
      },
      60))
      << stamps_of(imu());
  stopTap();
  EXPECT_EQ(graph().output(tap_).find("udp server open failed"), std::string::npos);
}

TEST_F(InertiaTapNodeTest, I300HandlerRefusesStim300Datagrams)
{
  startRigwarden();
  startTap({"_imu_id:=0", "_imu_type:=1"});
  waitListening();
  board_sim::sim_config_t c;
  c.imu_rate_hz = 100;
  c.imu_count = 3;
  auto sim = startSim(c);
  ASSERT_TRUE(wait_for([this] { return read_file(fileEnding(".log")).size() == 240u; }, 60)) << graph().output(tap_);
  stopTap();
  // The i300 handler's length line names imuHandler_stim300, as the STIM300 handler's does.
  const std::string out = graph().output(tap_);
  EXPECT_NE(out.find(" imuHandler_stim300 invalid len = 80\n"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, " imuHandler_stim300 invalid len"), 3) << out;
  EXPECT_EQ(read_file(fileEnding(".log")).size(), 240u);
  EXPECT_EQ(read_file(fileEnding(".txt")), "");
  EXPECT_EQ(fileEnding(".bag"), "");
  EXPECT_EQ(imuCount(), 0u);
}

TEST_F(InertiaTapNodeTest, InvalidImuIdOrTypeEndsTheNode)
{
  startRigwarden();
  struct
  {
    std::string name;
    std::vector<std::string> params;
    std::string line;
    bool printed_parameters;
  } cases[] = {
      {"imu_tap_id3", {"_imu_id:=3", "_imu_type:=0"}, " /imu_tap_id3 invalid imu_id = 3\n", false},
      {"imu_tap_no_id", {"_imu_type:=0"}, " /imu_tap_no_id invalid imu_id = -1\n", false},
      {"imu_tap_type2", {"_imu_id:=0", "_imu_type:=2"}, " /imu_tap_type2 invalid imu_type = 2\n", true},
      {"imu_tap_no_type", {"_imu_id:=2"}, " /imu_tap_no_type invalid imu_type = -1\n", true},
      // A name the ROS client library refuses ends the node with its reason, not an exception.
      {"imu_tap_bad_topic",
       {"_imu_id:=0", "_imu_type:=0", "_topic_pub:=bad name!"},
       " /imu_tap_bad_topic invalid topic_pub = bad name!: ",
       true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.line);
    // Each under a name of its own: private parameters stay on the parameter server.
    const pid_t pid = startTap(c.params, c.name);
    int st = 0;
    ASSERT_TRUE(graph().waitExit(pid, 60.0, &st)) << graph().output(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const std::string out = graph().output(pid);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("work_dir    = ") != std::string::npos, c.printed_parameters) << out;
    EXPECT_EQ(udp_inode(port_), 0u);
  }
  tap_ = 0;
}

TEST_F(InertiaTapNodeTest, StopWhileWaitingForTheSavePathServiceEndsPromptly)
{
  const pid_t pid = startTap({"_imu_id:=0", "_imu_type:=0"});
  ASSERT_TRUE(graph().waitForOutput(pid, "/rigwarden/data_save_path_srv", 60.0)) << graph().output(pid);
  kill(pid, SIGINT);
  int st = 0;
  ASSERT_TRUE(graph().waitExit(pid, 30.0, &st)) << graph().output(pid);  // the wait alone would never end
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(graph().output(pid).find("work_dir"), std::string::npos);
  tap_ = 0;
}

TEST_F(InertiaTapNodeTest, FailedSavePathCallEndsTheNode)
{
  ros::ServiceServer refuse =
      nh().advertiseService<common::data_save_path_ros_srv::Request, common::data_save_path_ros_srv::Response>(
          "/rigwarden/data_save_path_srv",
          boost::function<bool(common::data_save_path_ros_srv::Request&, common::data_save_path_ros_srv::Response&)>(
              [](common::data_save_path_ros_srv::Request& req, common::data_save_path_ros_srv::Response&)
              { return req.name != "imu"; }));
  const pid_t pid = startTap({"_imu_id:=0", "_imu_type:=0"});
  int st = 0;
  ASSERT_TRUE(graph().waitExit(pid, 60.0, &st)) << graph().output(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(graph().output(pid).find("imu_udp get save path failed !!!"), std::string::npos) << graph().output(pid);
  tap_ = 0;
}
}  // namespace
