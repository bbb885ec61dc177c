// The UDP receive thread on its own: announcements until the first datagram, hand-over of every
// datagram, empty datagrams skipped, reopening after silence, open failures and the stop. Publisher and subscriber of
// the announcements live in this process, in a private ROS graph.
#include "sync_board/udp_listener.h"

#include <arpa/inet.h>
#include <common/device_status_ros_msg.h>
#include <common/run_flag.h>
#include <common/time_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <ros/ros.h>
#include <stream/udp.h>
#include <sys/socket.h>
#include <test_harness/ros_graph.h>
#include <test_harness/udp_sender.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
using common_testing::wait_for;
using listener_test::Clock;
using listener_test::udp_inode;

ros::NodeHandle& nh() { return listener_test::TestGraph::nh(); }

// What the handler and the per-datagram step saw, in order.
struct Seen
{
  std::mutex mu;
  std::vector<std::string> calls;  // "step:<data>" and "handler:<data>"

  void clear()
  {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
  }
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
  ros::Time at;  // when it was published: publisher and subscriber share this process, so the
                 // message is taken in (and stamped) in the publishing call itself
};

// A report no listener sends: it arrives after everything published before it (one publisher,
// messages taken in as they are published and delivered in order).
constexpr int kMarkType = 99;

class UdpListenerTest : public testing::Test
{
 protected:
  static void SetUpTestSuite() { listener_test::TestGraph::start("udp_listener_test"); }
  static void TearDownTestSuite() { listener_test::TestGraph::stop(); }

  void SetUp() override
  {
    // The thread binds the port by number and opens it again after a silence.
    port_ = common_testing::free_settled_port(SOCK_DGRAM);
    snprintf(arg_.path, sizeof(arg_.path), ":%d", port_);
    arg_.handler = [this](const unsigned char* d, int n) { seen_.add("handler", d, n); };
    sub_ = nh().subscribe<common::device_status_ros_msg>(
        "/device_status_ros_msg", 100,
        [this](const ros::MessageEvent<const common::device_status_ros_msg>& e)
        {
          const auto& m = e.getMessage();
          std::lock_guard<std::mutex> lock(status_mu_);
          if (m->type == kMarkType)
          {
            marks_++;
            return;
          }
          status_.push_back({m->type, m->id, m->status, e.getReceiptTime()});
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
    if (!wait_for([this] { return pthread_tryjoin_np(thread_, nullptr) == 0; }, seconds))
    {
      return false;
    }
    started_ = false;
    return true;
  }

  std::vector<Status> statuses()
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    return status_;
  }

  // statuses() without a last set that is still arriving (the devices of a set are published one
  // after the other).
  std::vector<Status> wholeSets()
  {
    std::vector<Status> st = statuses();
    st.resize(st.size() - st.size() % arg_.devices.size());
    return st;
  }

  // Publishes a mark on the thread's publisher and waits until it has come back: every report
  // published before this call has then arrived too. False when the mark does not come.
  bool allReportsArrived()
  {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      before = marks_;
    }
    common::device_status_ros_msg mark;
    mark.type = kMarkType;
    arg_.pub_stat.publish(mark);
    return wait_for(
        [&]
        {
          std::lock_guard<std::mutex> lock(status_mu_);
          return marks_ > before;
        },
        30);
  }

  int port_ = 0;
  thread_udpsvr_arg arg_;
  Seen seen_;
  ros::Subscriber sub_;
  std::mutex status_mu_;
  std::vector<Status> status_;
  size_t marks_ = 0;
  pthread_t thread_{};
  bool started_ = false;
};

// The sets of announcements that arrived here, each the devices in their order; fails the test
// when a set is incomplete or out of order. Where the sets began, for the pauses between them.
std::vector<ros::Time> sets_of(const std::vector<Status>& st, const std::vector<udp_device_t>& devices)
{
  std::vector<ros::Time> sets;
  EXPECT_EQ(st.size() % devices.size(), 0u);
  for (size_t i = 0; i < st.size(); i++)
  {
    const udp_device_t& d = devices[i % devices.size()];
    EXPECT_EQ(st[i].type, d.type) << i;
    EXPECT_EQ(st[i].id, d.id) << i;
    EXPECT_EQ(st[i].status, 1) << i;
    if (i % devices.size() == 0)
    {
      sets.push_back(st[i].at);
    }
  }
  return sets;
}

TEST_F(UdpListenerTest, AnnouncesOnceASecondUntilTheFirstDatagramThenHandsEveryDatagramOn)
{
  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{4, 0}, {6, 2}};
  arg_.before_handler = [this](const unsigned char* d, int n) { seen_.add("step", d, n); };
  start();
  // While nothing arrives the sets go on, more than three of them (a status subscriber that
  // joins late still sees the devices started), one second apart (the clock of the subscriber's
  // callbacks, so with some slack).
  ASSERT_TRUE(wait_for([this] { return statuses().size() >= 8; }, 30)) << statuses().size();
  const std::vector<ros::Time> sets = sets_of(wholeSets(), arg_.devices);
  for (size_t i = 1; i < sets.size(); i++)
  {
    EXPECT_GT((sets[i] - sets[i - 1]).toSec(), 0.8) << i;
  }

  // The datagrams reach the step and the handler, a long one cut to 4096 bytes.
  const unsigned long inode = udp_inode(port_);
  const common_testing::UdpSender s(port_);
  EXPECT_TRUE(s.send("first"));
  const std::string big(5000, 'b');
  EXPECT_TRUE(s.send(big));
  ASSERT_TRUE(wait_for([this] { return seen_.get().size() >= 4; }, 30));
  const std::vector<std::string> expect = {"step:first", "handler:first", "step:" + big.substr(0, 4096),
                                           "handler:" + big.substr(0, 4096)};
  EXPECT_EQ(seen_.get(), expect);

  // The first datagram ended the announcements. Two seconds of silence reopen the server and they
  // begin again, a set at once and then one a second (a stream that a board stop ended is
  // announced anew, so boardlink starts it again).
  ASSERT_TRUE(allReportsArrived());  // the sets announced before the data
  const size_t at_data = statuses().size();
  ASSERT_NE(listener_test::wait_reopened(port_, inode), 0u);
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= at_data + 2 * arg_.devices.size(); }, 30));
  const std::vector<ros::Time> again = sets_of(wholeSets(), arg_.devices);
  const size_t first_again = at_data / arg_.devices.size();
  ASSERT_GE(again.size(), first_again + 2);
  EXPECT_GT((again[first_again] - sets.back()).toSec(), 1.8);  // no set while the data came
  EXPECT_GT((again[first_again + 1] - again[first_again]).toSec(), 0.8);
  ASSERT_TRUE(stopAndJoin(10.0));
}

TEST_F(UdpListenerTest, StopDuringTheAnnouncementsEndsTheThreadAtOnce)
{
  arg_.pub_stat = nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
  arg_.devices = {{4, 0}};
  start();
  // The first set goes out right after the server opens; the next is a second away.
  ASSERT_TRUE(wait_for([this] { return !statuses().empty(); }, 30));
  const size_t announced = statuses().size();
  ASSERT_TRUE(stopAndJoin(10.0));
  EXPECT_EQ(udp_inode(port_), 0u);
  ASSERT_TRUE(allReportsArrived());
  // What was announced before the stop was announced; nothing after it (a set that was on its
  // way as the test stopped the thread is the most there may be).
  EXPECT_LE(statuses().size(), announced + 1);
  sets_of(statuses(), arg_.devices);
  EXPECT_TRUE(seen_.get().empty());
}

// An empty datagram in a burst is skipped: every other datagram is handed on, in order, by the
// same server (it is not reopened, which would throw the queued datagrams away). Only silence
// reopens the server, before the first datagram as after it, with the announcements going on or
// without a publisher.
TEST_F(UdpListenerTest, AnEmptyDatagramIsSkippedOnlySilenceReopens)
{
  struct Case
  {
    const char* what;
    bool announcing;
  };
  for (const Case& c : {Case{"without a publisher", false}, Case{"while announcing", true}})
  {
    SCOPED_TRACE(c.what);
    seen_.clear();
    arg_.pub_stat =
        c.announcing ? nh().advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1) : ros::Publisher();
    arg_.devices = {{3, 0}};
    arg_.rcvbuf = 1 << 20;  // the whole burst fits in the socket
    start();
    unsigned long inode = 0;
    ASSERT_TRUE(wait_for([&] { return (inode = udp_inode(port_)) != 0; }, 30));
    // Two seconds of silence before any datagram: closed and opened again.
    inode = listener_test::wait_reopened(port_, inode);
    ASSERT_NE(inode, 0u);

    const common_testing::UdpSender s(port_);
    std::vector<std::string> expect;
    for (int k = 0; k < 200; k++)
    {
      if (k == 100)
      {
        EXPECT_TRUE(s.send(""));
      }
      EXPECT_TRUE(s.send("d" + std::to_string(k)));
      expect.push_back("handler:d" + std::to_string(k));
    }
    ASSERT_TRUE(wait_for([&] { return seen_.get().size() >= expect.size(); }, 30)) << seen_.get().size();
    EXPECT_EQ(seen_.get(), expect);
    EXPECT_EQ(udp_inode(port_), inode);

    // Two seconds of silence after the data: closed and opened again; data flowing again is received.
    ASSERT_NE(listener_test::wait_reopened(port_, inode), 0u);
    EXPECT_TRUE(s.send("after"));
    expect.push_back("handler:after");
    ASSERT_TRUE(wait_for([&] { return seen_.get().size() >= expect.size(); }, 30));
    EXPECT_EQ(seen_.get(), expect);

    // With the board silent a stop ends the thread within one receive time-out.
    ASSERT_TRUE(stopAndJoin(10.0));
    EXPECT_EQ(udp_inode(port_), 0u);
  }
  EXPECT_FALSE(statuses().empty());  // announced in the second case only
  for (const Status& st : statuses())
  {
    EXPECT_EQ(st.type, 3);
  }
}

TEST_F(UdpListenerTest, PortTakenPrintsEveryAttemptAnnouncesOnEachAndStops)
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
  const Clock::time_point began = Clock::now();
  start();
  // Attempts one pause apart, each with its set of announcements (no datagram ever comes).
  ASSERT_TRUE(wait_for([this] { return statuses().size() >= 4; }, 30));
  const bool ended = stopAndJoin(10.0);
  // The thread ran no longer than this, however late the test saw the sets.
  const double ran_s = std::chrono::duration<double>(Clock::now() - began).count();
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  close(blocker);
  ASSERT_TRUE(ended);

  const std::string line = " udp server open failed, path = :" + std::to_string(port_) +
                           ", msg = bind error (98: Address already in use): " + std::to_string(port_) + "\n";
  size_t lines = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
  {
    lines++;
  }
  EXPECT_GE(lines, 2u) << out;
  // Paused between attempts, not a flood: the first attempt at once, then one per pause at most.
  EXPECT_LE(lines, 1 + static_cast<size_t>(ran_s * 1000 / UDP_OPEN_RETRY_PAUSE_MS)) << out << ran_s;
  EXPECT_EQ(out.size(), lines * line.size()) << out;
  // More than the three sets of old, at most one per attempt.
  const std::vector<Status> st = statuses();
  EXPECT_LE(st.size(), lines);
  sets_of(st, arg_.devices);
}

// The receive buffer size of the socket of this process bound to the port; 0 when none is.
int own_rcvbuf(unsigned long inode)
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
  ASSERT_TRUE(wait_for([this] { return udp_inode(port_) != 0; }, 30));
  EXPECT_EQ(own_rcvbuf(udp_inode(port_)), 2 * 32768);
  ASSERT_TRUE(stopAndJoin(10.0));
  // ... or more, when the program asks for it (up to what the kernel allows).
  arg_.rcvbuf = 1 << 20;
  start();
  ASSERT_TRUE(wait_for([this] { return udp_inode(port_) != 0; }, 30));
  EXPECT_GT(own_rcvbuf(udp_inode(port_)), 4 * 32768);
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
  ASSERT_TRUE(allReportsArrived());
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(seen_.get().empty());
}
}  // namespace

namespace
{
// The kernel turns receive timestamps on a moment after the first socket of the machine asks for
// them (deferred work); until then a datagram gets the time it is read. Keeps a server of its own
// open for the rest of the test program (so that they stay on and the thread's servers have them
// at once) and waits until a datagram that waited in it has its arrival time.
bool kernel_timestamps_on()
{
  static udp_t* keeper = nullptr;
  char msg[4096];
  if (!keeper)
  {
    keeper = openudpsvr(":0", msg);
  }
  if (!keeper)
  {
    return false;
  }
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(keeper->sock, reinterpret_cast<sockaddr*>(&a), &len);
  const common_testing::UdpSender s(ntohs(a.sin_port));
  unsigned char buff[64];
  return wait_for(
      [&]
      {
        EXPECT_TRUE(s.send("k"));
        const double sent = timeget_syssec();
        wait_for([&] { return timeget_syssec() > sent + 0.02; }, 30);
        return readudpsvr(keeper, buff, sizeof(buff), msg) == 1 && keeper->rcvtime <= sent;
      },
      30);
}

// A datagram that waited in the socket while the handler was busy with the one before keeps the
// time it arrived at: the handler reads it with udp_datagram_arrival(). Off the receive thread the
// function gives the clock now.
TEST_F(UdpListenerTest, AHandlerGetsTheArrivalTimeOfADatagramThatWaited)
{
  ASSERT_TRUE(kernel_timestamps_on());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<double> arrival, handled;
  arg_.handler = [&](const unsigned char*, int)
  {
    const double at = udp_datagram_arrival();
    std::unique_lock<std::mutex> lock(mu);
    arrival.push_back(at);
    handled.push_back(timeget_syssec());
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // the first holds the thread up until released
  };
  start();
  ASSERT_TRUE(wait_for([this] { return udp_inode(port_) != 0; }, 30));
  const common_testing::UdpSender s(port_);
  EXPECT_TRUE(s.send("one"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrival.size() == 1; }));
  }
  const double before = timeget_syssec();
  EXPECT_TRUE(s.send("two"));
  const double sent = timeget_syssec();
  wait_for([&] { return timeget_syssec() > sent + 0.5; }, 30);  // "two" waits in the socket
  {
    std::unique_lock<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrival.size() == 2; }));
    EXPECT_GE(arrival[1], before);
    EXPECT_LE(arrival[1], sent);
    EXPECT_GT(handled[1], sent + 0.5);
  }
  const double now = timeget_syssec();
  const double off_thread = udp_datagram_arrival();
  EXPECT_GE(off_thread, now);
  EXPECT_LT(off_thread, now + 30);
  ASSERT_TRUE(stopAndJoin(10.0));
}
}  // namespace
