// The UDP receive thread on its own: announcements, hand-over of every datagram, reopening after
// silence and empty datagrams, open failures and the stop. Publisher and subscriber of the
// announcements live in this process, in a private ROS graph.
#include "sync_board/udp_listener.h"

#include <arpa/inet.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <common/testing/ros_graph.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <ros/ros.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listener_test_util.h"

namespace
{
using listener_test::Clock;
using listener_test::udpInode;
using listener_test::waitFor;

ros::NodeHandle& nh() { return listener_test::TestGraph::nh(); }

// Sends datagrams to 127.0.0.1.
class Sender
{
 public:
  Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { close(fd_); }
  void send(int port, const std::string& data)
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_;
};

// What the handler and the per-datagram step saw, in order.
struct Seen
{
  std::mutex mu;
  std::vector<std::string> calls;  // "step:<data>" and "handler:<data>"

  void add(const char* who, const unsigned char* d, int n)
  {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::string(who) + ":" + std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
  }
  std::vector<std::string> get()
  {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

struct Status
{
  int type, id, status;
  Clock::time_point at;
};

class UdpListenerTest : public testing::Test
{
 protected:
  static void SetUpTestSuite() { listener_test::TestGraph::start("udp_listener_test"); }
  static void TearDownTestSuite() { listener_test::TestGraph::stop(); }

  void SetUp() override
  {
    port_ = common_testing::freeLoopbackPort(SOCK_DGRAM);
    snprintf(arg_.path, sizeof(arg_.path), ":%d", port_);
    arg_.handler = [this](const unsigned char* d, int n) { seen_.add("handler", d, n); };
    sub_ = nh().subscribe<common::device_status_ros_msg>("/device_status_ros_msg", 100,
                                                         [this](const common::device_status_ros_msg::ConstPtr& m)
                                                         {
                                                           std::lock_guard<std::mutex> lock(status_mu_);
                                                           status_.push_back({m->type, m->id, m->status, Clock::now()});
                                                         });
  }

  void TearDown() override
  {
    if (started_)
    {
      clear_run_flag();
      pthread_join(thread_, nullptr);
    }
  }

  void start()
  {
    run_flag = 1;
    ASSERT_EQ(pthread_create(&thread_, nullptr, thread_udprcv, &arg_), 0);
    started_ = true;
  }

  // Clears the run flag and waits (generously) for the thread to end; false when it did not.
  bool stopAndJoin(double seconds)
  {
    clear_run_flag();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (pthread_tryjoin_np(thread_, nullptr) != 0)
    {
      if (Clock::now() >= end)
      {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = false;
    return true;
  }

  std::vector<Status> statuses()
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    return status_;
  }

  int port_ = 0;
  thread_udpsvr_arg arg_;
  Seen seen_;
  ros::Subscriber sub_;
  std::mutex status_mu_;
  std::vector<Status> status_;
  pthread_t thread_{};
  bool started_ = false;
};

TEST_F(UdpListenerTest, AnnouncesThreeTimesThenHandsEveryDatagramToStepAndHandler)
{
  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{4, 0}, {6, 2}};
  arg_.before_handler = [this](const unsigned char* d, int n) { seen_.add("step", d, n); };
  start();
  ASSERT_TRUE(waitFor([this] { return udpInode(port_) != 0; }));
  // Datagrams sent during the announcements wait in the socket.
  Sender s;
  s.send(port_, "first");
  const std::string big(5000, 'b');
  s.send(port_, big);
  ASSERT_TRUE(waitFor([this] { return statuses().size() >= 6; }));
  ASSERT_TRUE(waitFor([this] { return seen_.get().size() >= 4; }));
  const std::vector<std::string> expect = {"step:first", "handler:first", "step:" + big.substr(0, 4096),
                                           "handler:" + big.substr(0, 4096)};
  EXPECT_EQ(seen_.get(), expect);

  ASSERT_TRUE(stopAndJoin(10.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<Status> st = statuses();
  ASSERT_EQ(st.size(), 6u);  // three sets, never more
  for (size_t i = 0; i < st.size(); i++)
  {
    EXPECT_EQ(st[i].type, i % 2 ? 6 : 4);
    EXPECT_EQ(st[i].id, i % 2 ? 2 : 0);
    EXPECT_EQ(st[i].status, 1);
  }
  // One second apart (the clock of the subscriber's callbacks, so with some slack).
  EXPECT_GT(st[2].at - st[0].at, std::chrono::milliseconds(800));
  EXPECT_GT(st[4].at - st[2].at, std::chrono::milliseconds(800));
}

TEST_F(UdpListenerTest, StopDuringTheAnnouncementsSendsTheRestAndEndsWithoutAReceive)
{
  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{4, 0}};
  start();
  // The first set goes out right after the server opens, then the thread pauses for the next;
  // a datagram sent now waits in the socket.
  ASSERT_TRUE(waitFor([this] { return udpInode(port_) != 0; }));
  Sender s;
  s.send(port_, "late");
  ASSERT_TRUE(stopAndJoin(10.0));
  EXPECT_EQ(udpInode(port_), 0u);
  ASSERT_TRUE(waitFor([this] { return statuses().size() >= 3; })) << statuses().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(statuses().size(), 3u);  // the sets left go out, one pause apart as always
  EXPECT_TRUE(seen_.get().empty());  // the stop ended the thread before it received again
}

TEST_F(UdpListenerTest, ReopensAfterSilenceAndAfterAnEmptyDatagram)
{
  start();
  ASSERT_TRUE(waitFor([this] { return udpInode(port_) != 0; }));
  Sender s;
  s.send(port_, "one");
  ASSERT_TRUE(waitFor([this] { return seen_.get().size() == 1; }));
  const unsigned long first = udpInode(port_);

  // An empty datagram closes the server; a new one is opened at once.
  s.send(port_, "");
  ASSERT_TRUE(waitFor([&] { return udpInode(port_) != 0 && udpInode(port_) != first; }));
  const unsigned long second = udpInode(port_);
  s.send(port_, "two");
  ASSERT_TRUE(waitFor([this] { return seen_.get().size() == 2; }));

  // Two seconds of silence: closed and opened again; data flowing again is received.
  ASSERT_TRUE(waitFor([&] { return udpInode(port_) != 0 && udpInode(port_) != second; }));
  s.send(port_, "three");
  ASSERT_TRUE(waitFor([this] { return seen_.get().size() == 3; }));
  EXPECT_EQ(seen_.get(), (std::vector<std::string>{"handler:one", "handler:two", "handler:three"}));
  EXPECT_TRUE(statuses().empty());  // no publisher: no announcements

  // With the board silent a stop ends the thread within one receive time-out.
  ASSERT_TRUE(stopAndJoin(10.0));
  EXPECT_EQ(udpInode(port_), 0u);
}

TEST_F(UdpListenerTest, PortTakenPrintsEveryAttemptAnnouncesOnceAndStops)
{
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{3, 0}};
  testing::internal::CaptureStdout();
  start();
  // Three sets of announcements (2 s), then attempts one pause apart.
  ASSERT_TRUE(waitFor([this] { return statuses().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const bool ended = stopAndJoin(10.0);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  close(blocker);
  ASSERT_TRUE(ended);

  const std::string line = " udp server open failed, path = :" + std::to_string(port_) +
                           ", msg = bind error (98): " + std::to_string(port_) + "\n";
  size_t lines = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
  {
    lines++;
  }
  EXPECT_GE(lines, 2u) << out;
  EXPECT_LE(lines, 6u) << out;  // paused between attempts, not a flood
  EXPECT_EQ(out.size(), lines * line.size()) << out;
  const std::vector<Status> st = statuses();
  ASSERT_EQ(st.size(), 3u);
  for (const Status& s : st)
  {
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(s.status, 1);
  }
}

// The receive buffer size of the socket of this process bound to the port; 0 when none is.
int ownRcvbuf(unsigned long inode)
{
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  for (int fd = 0; fd < 1024; fd++)
  {
    char link[64];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == want)
    {
      int size = 0;
      socklen_t len = sizeof(size);
      return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
    }
  }
  return 0;
}

TEST_F(UdpListenerTest, ServerSocketGetsTheReceiveBufferAskedFor)
{
  // The UDP server's own 32768 bytes (the kernel reports twice what was set)...
  start();
  ASSERT_TRUE(waitFor([this] { return udpInode(port_) != 0; }));
  EXPECT_EQ(ownRcvbuf(udpInode(port_)), 2 * 32768);
  ASSERT_TRUE(stopAndJoin(10.0));
  // ... or more, when the program asks for it (up to what the kernel allows).
  arg_.rcvbuf = 1 << 20;
  start();
  ASSERT_TRUE(waitFor([this] { return udpInode(port_) != 0; }));
  EXPECT_GT(ownRcvbuf(udpInode(port_)), 4 * 32768);
  ASSERT_TRUE(stopAndJoin(10.0));
}

TEST_F(UdpListenerTest, ClearedRunFlagEndsTheThreadBeforeItOpens)
{
  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{4, 0}};
  run_flag = 0;
  ASSERT_EQ(pthread_create(&thread_, nullptr, thread_udprcv, &arg_), 0);
  started_ = true;
  ASSERT_TRUE(stopAndJoin(10.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(seen_.get().empty());
}
}  // namespace
