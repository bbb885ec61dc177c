// shutter_clock and pulse_scribe as nodes, in a private ROS graph with rigwarden (the save-path
// service). Datagrams are built with the board simulator's encoders and sent to 127.0.0.1; the
// board simulator itself sends the sync datagrams. shutter_clock writes trigger queues of the
// test's own (RIG_TEST_QUEUE_KEY_BASE from common_testing::TestQueues), removed afterwards.
#include <arpa/inet.h>
#include <board_sim/encode.h>
#include <board_sim/simulator.h>
#include <common/X_Define_Internal.h>
#include <common/cam_sync_ros_msg.h>
#include <common/device_status_ros_msg.h>
#include <common/testing/test_queues.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <test_harness/temp_dir.h>
#include <test_harness/udp_sender.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "listener_test_util.h"
#include "sync_board/inertia_tap.h"
#include "sync_board/pulse_scribe.h"
#include "sync_board/shutter_clock.h"

namespace
{
using common_testing::UdpSender;
using common_testing::wait_for;
using listener_test::Clock;
using listener_test::TestGraph;
namespace fs = std::filesystem;

std::vector<unsigned char> trigger(int64_t seq, int week, int sow, int usec, int length = 36)
{
  std::vector<unsigned char> d(static_cast<size_t>(length));
  board_sim::time_tag_t tag{seq, week, sow, usec};
  EXPECT_EQ(board_sim::encode_trigger_datagram(tag, length, d.data(), length), length);
  return d;
}

std::string read_file(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ListenerNode : public ::testing::Test
{
 protected:
  static void SetUpTestSuite() { TestGraph::start("sync_listeners_node_test"); }
  static void TearDownTestSuite() { TestGraph::stop(); }

  void SetUp() override
  {
    status_sub_ = TestGraph::nh().subscribe<common::device_status_ros_msg>(
        "/device_status_ros_msg", 1000,
        [this](const common::device_status_ros_msg::ConstPtr& m)
        {
          std::lock_guard<std::mutex> g(mu_);
          statuses_.push_back(*m);
        });
    sync_sub_ = TestGraph::nh().subscribe<common::cam_sync_ros_msg>("/cam_sync_ros_msg", 1000,
                                                                    [this](const common::cam_sync_ros_msg::ConstPtr& m)
                                                                    {
                                                                      std::lock_guard<std::mutex> g(mu_);
                                                                      syncs_.push_back(*m);
                                                                    });
    static int n = 0;
    mark_pub_ = TestGraph::nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 10);
    rigwarden_ = graph().start({RIGWARDEN, "__name:=rigwarden_" + std::to_string(n++), "_work_dir:=" + tmp_.path(),
                                "_mcs_ip:=127.0.0.1", "_boardctl_port:=" + std::to_string(no_board_.port())});
  }

  void TearDown() override
  {
    for (pid_t pid : nodes_)
    {
      graph().stop(pid, SIGINT, 30);
    }
    graph().stop(rigwarden_, SIGKILL, 0);  // its stop exchange is not what these tests look at
  }

  static common_testing::RosGraph& graph() { return TestGraph::graph(); }

  // Starts a listener node on a UDP port and waits for its first announcement to arrive here.
  // Datagrams sent from then on wait in its server's socket buffer while it announces. (Its very
  // first announcement may go out before this test's subscription is connected.)
  pid_t startListener(const char* program, const std::string& name, int port, int type,
                      const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& params = {})
  {
    std::map<std::string, std::string> all = queues_.env();
    for (const auto& kv : env)
    {
      all[kv.first] = kv.second;
    }
    std::vector<std::string> argv = {program, "__name:=" + name, "_listen_port:=" + std::to_string(port)};
    argv.insert(argv.end(), params.begin(), params.end());
    pid_t pid = graph().start(argv, all);
    nodes_.push_back(pid);
    listener_ = "/" + name;
    EXPECT_TRUE(wait_for([&] { return count(type, 1) >= 1; }, 60)) << graph().output(pid);
    return pid;
  }

  int count(int type, int status, int id = 0)
  {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& s : statuses_)
    {
      n += s.type == type && s.id == id && s.status == status;
    }
    return n;
  }

  // Sends d to the last listener started and, when it should be published, waits until it was (the
  // node's publisher has a queue of 1, so datagrams are sent one at a time once the node sends its
  // records here).
  bool sendOne(const UdpSender& tx, const std::vector<unsigned char>& d, bool published)
  {
    if (!wait_for([&] { return listener_test::publishes_here(listener_, "/cam_sync_ros_msg"); }, 60))
    {
      return false;
    }
    const size_t before = syncCount();
    tx.send(d);
    return !published || wait_for([&] { return syncCount() > before; }, 60);
  }

  size_t syncCount()
  {
    std::lock_guard<std::mutex> g(mu_);
    return syncs_.size();
  }

  // The run directory's log folder (rigwarden makes one run directory below tmp_).
  fs::path logDir()
  {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
    {
      return e.path() / "log";
    }
    return {};
  }

  std::vector<fs::path> logs(const std::string& prefix)
  {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(logDir()))
    {
      if (e.path().filename().string().rfind(prefix, 0) == 0)
      {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // Publishes a status no node sends, on this process's own link, and waits until it has come back:
  // every status and trigger record that reached this process before the call has been handled.
  bool marked()
  {
    if (!wait_for([&] { return mark_pub_.getNumSubscribers() > 0; }, 60))
    {
      return false;
    }
    common::device_status_ros_msg mark;
    mark.type = kMarkType;
    mark.id = ++marks_sent_;
    mark_pub_.publish(mark);
    return wait_for([&] { return count(kMarkType, 0, mark.id) == 1; }, 60);
  }

  static constexpr int kMarkType = -1;   // a device type no node has
  common_testing::TestQueues queues_;    // the trigger queues of the programs started here
  common_testing::ClosedPort no_board_;  // rigwarden's board: nobody listens there
  ros::Publisher mark_pub_;
  int marks_sent_ = 0;
  const common_testing::TempDir tmp_{"sync_listeners_test"};  // removed after TearDown
  pid_t rigwarden_ = 0;
  std::vector<pid_t> nodes_;
  std::string listener_;  // the full node name of the last listener started
  ros::Subscriber status_sub_, sync_sub_;
  std::mutex mu_;
  std::vector<common::device_status_ros_msg> statuses_;
  std::vector<common::cam_sync_ros_msg> syncs_;
};

using ShutterClock = ListenerNode;
using PulseScribe = ListenerNode;
using SharedPort = ListenerNode;
using Options = ListenerNode;

TEST_F(ShutterClock, TriggersReachTheQueuesAndTheTopic)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_a", port, 3);
  const double before = timeget_syssec();
  const UdpSender tx(port);
  std::vector<std::vector<unsigned char>> sent = {
      trigger(1, 2000, 345600, 250000), trigger(2, 2000, 345600, 350000, 80), trigger(3, 2345, 604799, 999999)};
  for (const auto& d : sent)
  {
    ASSERT_TRUE(sendOne(tx, d, true)) << graph().output(node);
  }
  const double after = timeget_syssec();
  const double gps[] = {1209945600.25, 1209945600.35, 2345 * 604800.0 + 604799.999999};
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(syncs_.size(), 3u);
    for (int i = 0; i < 3; i++)
    {
      EXPECT_EQ(syncs_[i].seq, i + 1);
      EXPECT_DOUBLE_EQ(syncs_[i].gpstime, gps[i]);
      EXPECT_GE(syncs_[i].systime, before);  // the reception time
      EXPECT_LE(syncs_[i].systime, after);
    }
  }
  // One status 2 per datagram, published before its record: it may still be on its way.
  EXPECT_TRUE(wait_for([&] { return count(3, 2) >= 3; }, 60)) << count(3, 2);

  // Each record in each of the queues of cameras 0 to 3, with the published values; none for 4 to 7.
  for (int cam = 0; cam < 8; cam++)
  {
    std::vector<CAM_SYNC_MSG> got = queues_.drain(cam);
    if (cam >= 4)
    {
      EXPECT_TRUE(got.empty()) << "camera " << cam;
      continue;
    }
    ASSERT_EQ(got.size(), 3u) << "camera " << cam;
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 3; i++)
    {
      EXPECT_EQ(got[i].seq, syncs_[i].seq);
      EXPECT_EQ(got[i].systime, syncs_[i].systime);
      EXPECT_EQ(got[i].gpstime, syncs_[i].gpstime);
    }
  }

  // One raw log, named by the time of the save-path answer, with the datagrams back to back
  // (written by the log's own thread, after the records went out).
  std::string expect;
  for (const auto& d : sent)
  {
    expect.append(d.begin(), d.end());
  }
  std::vector<fs::path> raw;
  ASSERT_TRUE(
      wait_for([&] { return (raw = logs("cam_udp_")).size() == 1 && read_file(raw[0]).size() >= expect.size(); }, 60))
      << graph().output(node);
  EXPECT_EQ(read_file(raw[0]), expect);
  EXPECT_NE(graph().output(node).find(" fileName = " + raw[0].string() + "\n"), std::string::npos);
  EXPECT_EQ(graph().stop(node, SIGTERM, 30), 0);

  // The test's keys, said once.
  const std::string out = graph().output(node);
  const std::string said =
      "trigger queues: test keys from RIG_TEST_QUEUE_KEY_BASE=" + queues_.setting() + ", not the rig's";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find(said), out.rfind(said)) << out;
}

// A listener stopped and continued (SIGSTOP, SIGCONT, as a debugger or a frozen cgroup does) while it
// waits for a datagram keeps its socket and every datagram that queued there meanwhile.
TEST_F(ShutterClock, StoppedAndContinuedKeepsEveryQueuedDatagram)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_held", port, 3);
  const UdpSender tx(port);
  ASSERT_TRUE(sendOne(tx, trigger(1, 2000, 345600, 0), true)) << graph().output(node);
  const unsigned long inode = listener_test::udp_inode(port);
  ASSERT_NE(inode, 0u);

  ASSERT_EQ(kill(node, SIGSTOP), 0);
  ASSERT_TRUE(wait_for([&] { return listener_test::process_state(node) == 'T'; }, 60));
  constexpr int kLast = 21;  // 20 datagrams wait in the socket while the node is stopped
  for (int seq = 2; seq <= kLast; seq++)
  {
    tx.send(trigger(seq, 2000, 345600 + seq, 0));
  }
  ASSERT_EQ(kill(node, SIGCONT), 0);

  std::vector<int64_t> seqs;
  EXPECT_TRUE(wait_for(
      [&]
      {
        for (const CAM_SYNC_MSG& r : queues_.drain(0))
        {
          seqs.push_back(r.seq);
        }
        return seqs.size() >= static_cast<size_t>(kLast);
      },
      60))
      << seqs.size() << "\n"
      << graph().output(node);
  std::vector<int64_t> expected;
  for (int seq = 1; seq <= kLast; seq++)
  {
    expected.push_back(seq);
  }
  EXPECT_EQ(seqs, expected);
  EXPECT_EQ(listener_test::udp_inode(port), inode);  // the same socket: never closed and opened again
  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0) << graph().output(node);
}

// With the board's address set (mcs_ip), a datagram from another sender is refused and counted: it
// becomes no record and is not logged; the board's own datagrams go on as before.
TEST_F(ShutterClock, DatagramsFromAnotherSenderThanTheBoardAreRefused)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_board_only", port, 3, {}, {"_mcs_ip:=127.0.0.1"});
  const UdpSender board(port, "127.0.0.1"), stranger(port, "127.0.0.2");
  const std::vector<unsigned char> foreign = trigger(999999999, 2001, 345600, 0), own = trigger(1, 2000, 345600, 0);
  ASSERT_TRUE(sendOne(stranger, foreign, false));
  ASSERT_TRUE(sendOne(board, own, true)) << graph().output(node);  // read after the stranger's
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(syncs_.size(), 1u);
    EXPECT_EQ(syncs_[0].seq, 1);
  }
  std::vector<CAM_SYNC_MSG> queued = queues_.drain(0);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].seq, 1);
  std::vector<fs::path> raw;
  ASSERT_TRUE(
      wait_for([&] { return (raw = logs("cam_udp_")).size() == 1 && read_file(raw[0]).size() >= own.size(); }, 60));
  EXPECT_EQ(read_file(raw[0]), std::string(own.begin(), own.end()));
  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0);
  const std::string out = graph().output(node);
  EXPECT_NE(out.find("mcs_ip      = 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": datagram from 127.0.0.2:"), std::string::npos) << out;
  EXPECT_NE(out.find("refused: not the board's address 127.0.0.1 (not decoded, not logged)"), std::string::npos) << out;
  EXPECT_NE(out.find(": datagrams from senders other than the board (127.0.0.1) refused in all: 1\n"),
            std::string::npos)
      << out;
}

// A test-key setting that would put a queue on the rig's fixed keys is refused: one line says so,
// no queue is opened, and the records still reach the topic.
TEST_F(ShutterClock, RefusedTestKeyBaseOpensNoQueue)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_e", port, 3, {{"RIG_TEST_QUEUE_KEY_BASE", "0xBBC0"}});
  const UdpSender tx(port);
  ASSERT_TRUE(sendOne(tx, trigger(1, 2000, 1, 2), true)) << graph().output(node);
  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0);
  const std::string out = graph().output(node);
  const std::string refused =
      "trigger queues: RIG_TEST_QUEUE_KEY_BASE=\"0xBBC0\" refused, its keys would meet the rig's fixed keys 0x8BA4 to "
      "0xFB43: no queue is opened\n";
  EXPECT_NE(out.find(refused), std::string::npos) << out;
  EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;
  EXPECT_EQ(out.find("msgget"), std::string::npos) << out;
  EXPECT_EQ(out.find("test keys"), std::string::npos) << out;
}

TEST_F(ShutterClock, BadHeadersAreLoggedButNotQueued)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_b", port, 3);
  std::vector<unsigned char> no_digits = trigger(7, 2000, 1, 2);
  board_sim::blank_time_tag_digits(no_digits.data(), 36);
  std::vector<unsigned char> short29 = trigger(8, 2000, 1, 2);
  short29.resize(29);
  std::vector<unsigned char> zero_time = trigger(9, 0, 0, 0);
  std::vector<unsigned char> last = trigger(10, 2000, 1, 2);
  const UdpSender tx(port);
  ASSERT_TRUE(sendOne(tx, no_digits, false));
  ASSERT_TRUE(sendOne(tx, short29, false));
  ASSERT_TRUE(sendOne(tx, zero_time, true)) << graph().output(node);
  ASSERT_TRUE(sendOne(tx, last, true)) << graph().output(node);
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(syncs_.size(), 2u);  // the two bad headers are not published
    EXPECT_EQ(syncs_[0].seq, 9);
    EXPECT_EQ(syncs_[0].gpstime, 0.0);  // published, but...
    EXPECT_EQ(syncs_[1].seq, 10);
  }
  std::vector<CAM_SYNC_MSG> got = queues_.drain(0);
  ASSERT_EQ(got.size(), 1u);  // ...a zero time goes to no queue
  EXPECT_EQ(got[0].seq, 10);

  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0);
  // The first line as it always was; a second within the second is held back and counted.
  const std::string out = graph().output(node);
  EXPECT_EQ(out.find(" imuHandler decode time failed\n"), out.find(" imuHandler decode time failed")) << out;
  EXPECT_EQ(listener_test::occurrences(out, " imuHandler decode time failed"), 2) << out;
  std::vector<fs::path> raw = logs("cam_udp_");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(read_file(raw[0]).size(), 36u + 29u + 36u + 36u);  // every datagram kept
}

// The raw log held (a FIFO nobody reads yet, as a frozen disk) holds up no record: each reaches
// the topic and the queues as it comes, stamped with its arrival. A stop while it is held waits
// for it, saying what still waits; once the FIFO is read, the log holds every datagram, whole and
// in order, and the node ends with status 0.
TEST_F(ShutterClock, HeldRawLogDelaysNoRecordNorMovesItsTime)
{
  // Beside the test's folder, which holds the run directory only.
  struct Fifo
  {
    std::string path;
    ~Fifo() { unlink(path.c_str()); }
  } held{tmp_.path() + ".held_raw_log"};
  const std::string& fifo = held.path;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_f", port, 3, {{"RIG_TEST_CAM_RAW_LOG", fifo}});
  const UdpSender tx(port);
  std::string expect;
  std::vector<std::pair<double, double>> sent_between;
  for (int k = 1; k <= 5; k++)
  {
    std::vector<unsigned char> d = trigger(k, 2000, 345600 + k, 0);
    if (k == 3)
    {
      d.resize(29);  // a bad header: logged, not forwarded
    }
    expect.append(d.begin(), d.end());
    const double before = timeget_syssec();
    ASSERT_TRUE(sendOne(tx, d, k != 3)) << k << graph().output(node);
    if (k != 3)
    {
      sent_between.emplace_back(before, timeget_syssec());
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(syncs_.size(), 4u);
    for (size_t i = 0; i < syncs_.size(); i++)
    {
      // The arrival time: taken while the datagram was sent (the 50 ms allow for a clock step).
      EXPECT_GE(syncs_[i].systime, sent_between[i].first - 0.05) << i;
      EXPECT_LE(syncs_[i].systime, sent_between[i].second + 0.05) << i;
    }
  }
  std::vector<CAM_SYNC_MSG> got = queues_.drain(0);
  ASSERT_EQ(got.size(), 4u);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < got.size(); i++)
    {
      EXPECT_EQ(got[i].systime, syncs_[i].systime);
    }
  }
  EXPECT_TRUE(logs("cam_udp_").empty());  // the test's path instead of the run's log

  // Stopped while the log is held: the node waits for it and says what waits (every 5 s).
  ASSERT_EQ(kill(node, SIGINT), 0);
  const std::string waiting =
      " /shutter_clock_f raw log: 5 datagrams (" + std::to_string(expect.size()) + " bytes) still wait for the disk\n";
  EXPECT_TRUE(graph().waitForOutput(node, waiting, 60)) << graph().output(node);
  EXPECT_FALSE(graph().waitExit(node, 0)) << "the node ended before its raw log was written";

  // Released: every datagram, in order.
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  std::string log;
  ASSERT_TRUE(wait_for(
      [&]
      {
        char buf[4096];
        const ssize_t n = read(rd, buf, sizeof(buf));
        if (n > 0)
        {
          log.append(buf, static_cast<size_t>(n));
        }
        return log.size() >= expect.size();
      },
      60));
  EXPECT_EQ(log, expect);
  int status = -1;
  EXPECT_TRUE(graph().waitExit(node, 60, &status)) << graph().output(node);
  EXPECT_EQ(status, 0);
  close(rd);
  const std::string out = graph().output(node);
  EXPECT_NE(out.find(" /shutter_clock_f raw log: the datagrams that waited for the disk are written\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("not written"), std::string::npos) << out;
}

// A flood of bad headers prints a handful of lines: the first as it always was, then at most one
// a second, each with the count of those not printed before it, and the rest counted at the end.
// With the raw log, which keeps every datagram received, they tell of every datagram.
TEST_F(ShutterClock, FloodOfBadHeadersGivesAFewCountedLines)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_g", port, 3);
  std::vector<unsigned char> bad = trigger(1, 2000, 1, 2);
  bad.resize(29);
  const Clock::time_point began = Clock::now();
  const UdpSender tx(port);
  for (int k = 0; k < 20000; k++)
  {
    tx.send(bad);
  }
  // Some of the flood is lost when the socket is full. Once the socket is empty, every datagram it
  // took has been read, and a stop comes after the last is handled.
  ASSERT_TRUE(wait_for([&] { return listener_test::udp_rx_queue(port) == 0; }, 60)) << graph().output(node);
  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0);
  const double ran_s = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<fs::path> raw = logs("cam_udp_");
  ASSERT_EQ(raw.size(), 1u);
  const size_t received = read_file(raw[0]).size() / 29;
  EXPECT_EQ(read_file(raw[0]).size() % 29, 0u);

  const std::string out = graph().output(node);
  long lines = 0;
  EXPECT_EQ(listener_test::occurrences(out, " imuHandler decode time failed", &lines), static_cast<long>(received))
      << out;
  EXPECT_EQ(out.find(" imuHandler decode time failed\n"), out.find(" imuHandler decode time failed")) << out;
  EXPECT_GE(lines, 2);                                    // more came than were printed: a count was said
  EXPECT_LE(lines, 2 + static_cast<long>(ran_s)) << out;  // one a second at most, and the end's
  EXPECT_LT(out.size(), 100000u);
}

TEST_F(ShutterClock, NoDatagramNoLog)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  // The first announcement that arrives here (the very first may go out before this test's
  // subscription is connected) is a second ahead of the next: a stop now, during the
  // announcements, ends the node at once, so what was announced before it was announced and
  // nothing comes after it.
  pid_t node = startListener(SHUTTER_CLOCK, "shutter_clock_c", port, 3);
  const int announced = count(3, 1);
  EXPECT_EQ(graph().stop(node, SIGINT, 30), 0);
  EXPECT_NE(graph().output(node).find("topic_pub   = /cam_sync_ros_msg\n"), std::string::npos);
  // An announcement still to come would have arrived once the node's links are gone (the statuses'
  // publisher left is this process's mark), and been handled before the mark that follows.
  ASSERT_TRUE(wait_for([&] { return status_sub_.getNumPublishers() == 1 && sync_sub_.getNumPublishers() == 0; }, 60));
  ASSERT_TRUE(marked());
  EXPECT_TRUE(logs("cam_udp_").empty());
  EXPECT_EQ(syncCount(), 0u);
  EXPECT_GE(announced, 1);
  EXPECT_EQ(count(3, 1), announced);
  EXPECT_EQ(count(3, 2), 0);
}

TEST_F(PulseScribe, EchoesLogsAndReports)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t node = startListener(PULSE_SCRIBE, "pulse_scribe_a", port, 2);
  const UdpSender tx(port);
  const std::string longer = "$MCSSYNC,1,2000,345600,250000";
  const std::string with_nul("ab\0cd", 5);
  tx.send(std::vector<unsigned char>(longer.begin(), longer.end()));
  tx.send(std::vector<unsigned char>{'x', 'y'});  // shorter after longer: only its own bytes
  tx.send(std::vector<unsigned char>(with_nul.begin(), with_nul.end()));
  const std::string cut(4096, 'z');  // a 5000-byte datagram is echoed and logged cut to 4096 bytes
  tx.send(std::vector<unsigned char>(5000, 'z'));
  ASSERT_TRUE(graph().waitForOutput(node, "\n" + cut + "\n", 60)) << graph().output(node);
  const std::string out = graph().output(node);
  // Each echo on a line of its own, in order (the raw log's name line may come between them).
  const size_t a = out.find("\n" + longer + "\n"), b = out.find("\nxy\n"), c = out.find("\nab\n");
  const size_t z = out.find("\n" + cut + "\n");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos && c < z) << out;
  EXPECT_EQ(out.find(cut + "z"), std::string::npos);

  // The simulator's own sync datagrams are echoed too.
  board_sim::sim_config_t cfg;
  cfg.imu_port = 0;
  cfg.trigger_port = 0;
  cfg.command_port = 0;
  cfg.sync_port = port;
  board_sim::Simulator sim(cfg, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  ASSERT_TRUE(graph().waitForOutput(node, "$MCSSYNC,", 60));
  sim.stop();

  std::vector<fs::path> raw = logs("mcs_udp_");
  ASSERT_EQ(raw.size(), 1u);
  const std::string log = read_file(raw[0]), ours = longer + "xy" + with_nul + cut;
  EXPECT_EQ(log.rfind(ours, 0), 0u);  // logged whole, back to back, the long one cut
  EXPECT_NE(log.size() > ours.size() ? log[ours.size()] : '\0', 'z');
  EXPECT_NE(out.find(" fileName = " + raw[0].string() + "\n"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return count(2, 2) >= 1; }, 60));  // one per datagram, maybe on its way yet
  EXPECT_EQ(graph().stop(node, SIGTERM, 30), 0);
}

TEST_F(SharedPort, SecondListenerKeepsTrying)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  pid_t first = startListener(SHUTTER_CLOCK, "shutter_clock_d", port, 3);
  pid_t second = graph().start({PULSE_SCRIBE, "__name:=pulse_scribe_d", "_listen_port:=" + std::to_string(port)});
  nodes_.push_back(second);
  const std::string line =
      " udp server open failed, path = :" + std::to_string(port) + ", msg = bind error (98: Address already in use)";
  ASSERT_TRUE(wait_for([&] { return count(2, 1) >= 2; }, 60)) << graph().output(second);
  ASSERT_TRUE(wait_for(
      [&]
      {
        std::string out = graph().output(second);
        size_t at = out.find(line);
        return at != std::string::npos && out.find(line, at + 1) != std::string::npos;
      },
      60))
      << graph().output(second);
  // Announced all the same, and once a second for as long as no datagram comes: more than three
  // times, more often than the first listener's announcements (type 3) would account for.
  ASSERT_TRUE(wait_for([&] { return count(2, 1) >= 4; }, 60)) << graph().output(second);
  (void)first;
}

// The options of the three listener programs, read in this one program: their defaults, and a
// value of another type refused (its parameter keeps its default).
TEST_F(Options, DefaultsAndRefusalInOneProgram)
{
  ros::NodeHandle none("/options_test/none");
  inertia_tap::options_t tap;
  ASSERT_TRUE(inertia_tap::read_options(none, &tap));
  EXPECT_EQ(tap.imu_id, -1);
  EXPECT_EQ(tap.imu_type, -1);
  EXPECT_EQ(tap.listen_port, 6000);
  EXPECT_EQ(tap.topic_pub, "/imu_raw");
  shutter_clock::options_t clock;
  ASSERT_TRUE(shutter_clock::read_options(none, &clock));
  EXPECT_EQ(clock.listen_port, 6000);
  EXPECT_EQ(clock.topic_pub, "/cam_sync_ros_msg");
  pulse_scribe::options_t scribe;
  ASSERT_TRUE(pulse_scribe::read_options(none, &scribe));
  EXPECT_EQ(scribe.listen_port, 4001);

  ros::NodeHandle set("/options_test/set");
  set.setParam("imu_id", 2);
  set.setParam("imu_type", 1);
  set.setParam("listen_port", 6100);
  set.setParam("topic_pub", "/xxx");  // the placeholder stands for the default topic
  ASSERT_TRUE(inertia_tap::read_options(set, &tap));
  EXPECT_EQ(tap.imu_id, 2);
  EXPECT_EQ(tap.imu_type, 1);
  EXPECT_EQ(tap.listen_port, 6100);
  EXPECT_EQ(tap.topic_pub, "/imu_raw");
  set.setParam("topic_pub", "/imu_b");
  ASSERT_TRUE(inertia_tap::read_options(set, &tap));
  EXPECT_EQ(tap.topic_pub, "/imu_b");
  ASSERT_TRUE(shutter_clock::read_options(set, &clock));
  EXPECT_EQ(clock.listen_port, 6100);
  ASSERT_TRUE(pulse_scribe::read_options(set, &scribe));
  EXPECT_EQ(scribe.listen_port, 6100);

  ros::NodeHandle wrong("/options_test/wrong");
  wrong.setParam("listen_port", "6100");
  wrong.setParam("imu_id", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(inertia_tap::read_options(wrong, &tap));
  EXPECT_FALSE(shutter_clock::read_options(wrong, &clock));
  EXPECT_FALSE(pulse_scribe::read_options(wrong, &scribe));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tap.listen_port, 6000);
  EXPECT_EQ(tap.imu_id, 1);  // the others are read all the same
  EXPECT_EQ(clock.listen_port, 6000);
  EXPECT_EQ(scribe.listen_port, 4001);
  const std::string line = ros::this_node::getName() +
                           " error, parameter /options_test/wrong/listen_port must be an integer, but it is a string "
                           "(\"6100\")\n";
  EXPECT_EQ(err, line + line + line);
}

// Reads the file at path; "" when there is none.
std::string file_text(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A parameter set with another type, or a port outside 1-65535 (it would wrap onto another port or
// bind a random one), ends each program with status 1 and one line on standard error, before it
// does anything else (rigwarden is there: nothing waits for it).
TEST_F(Options, WrongTypedParameterEndsTheProgram)
{
  struct
  {
    const char* program;
    std::string name;
    std::string param;
    std::string refusal;
  } cases[] = {
      {INERTIA_TAP, "tap_port", "_listen_port:=abc", "listen_port must be an integer, but it is a string (\"abc\")"},
      {INERTIA_TAP, "tap_id", "_imu_id:=1.5", "imu_id must be an integer, but it is a floating-point number (1.5)"},
      {INERTIA_TAP, "tap_topic", "_topic_pub:=5", "topic_pub must be a string, but it is an integer (5)"},
      {SHUTTER_CLOCK, "clock_port", "_listen_port:=true", "listen_port must be an integer, but it is a boolean (true)"},
      {PULSE_SCRIBE, "scribe_port", "_listen_port:=6000.5",
       "listen_port must be an integer, but it is a floating-point number (6000.5)"},
      {INERTIA_TAP, "tap_port_wraps", "_listen_port:=69536",
       "listen_port must be a port number from 1 to 65535, but it is 69536"},
      {SHUTTER_CLOCK, "clock_port_zero", "_listen_port:=0",
       "listen_port must be a port number from 1 to 65535, but it is 0"},
      {PULSE_SCRIBE, "scribe_port_big", "_listen_port:=65536",
       "listen_port must be a port number from 1 to 65535, but it is 65536"},
      {SHUTTER_CLOCK, "clock_port_negative", "_listen_port:=-1",
       "listen_port must be a port number from 1 to 65535, but it is -1"},
  };
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string out_path = tmp_.path() + "/" + c.name + ".out", err_path = tmp_.path() + "/" + c.name + ".err";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    // Each under a name of its own: private parameters stay on the parameter server.
    std::vector<std::string> argv = {c.program, "__name:=" + c.name, c.param};
    for (const std::string& p : {"_listen_port:=" + std::to_string(port), std::string("_imu_id:=0")})
    {
      if (p.compare(0, p.find('='), c.param, 0, c.param.find('=')) != 0)
      {
        argv.push_back(p);  // a valid value for every other parameter
      }
    }
    const pid_t pid = common_testing::spawn_child(argv, out, err);
    close(out);
    close(err);
    int st = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60)) << file_text(out_path);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(file_text(err_path), "/" + c.name + " error, parameter /" + c.name + "/" + c.refusal + "\n");
    EXPECT_EQ(file_text(out_path), "");  // not even the parameters
  }
}
}  // namespace
