#include "stream/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <test_harness/ros_graph.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stream_detail.h"

namespace
{
using common_testing::open_descriptors;
using common_testing::wait_for;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const unsigned char kFrame[6] = {'$', 2, 1, 0, 0xAB, 0xCD};  // a command frame's shape

struct CliCloser
{
  void operator()(tcpcli_t* c) const { closetcpcli(c); }
};
using CliPtr = std::unique_ptr<tcpcli_t, CliCloser>;

// A TCP socket bound to 127.0.0.1 on a free port, not yet listening: connects to it are refused.
int bound_socket(int* port)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0)
  {
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// Waits until fd is readable or stop is set; true when readable.
bool wait_readable(int fd, const std::atomic<bool>& stop)
{
  while (!stop)
  {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0)
    {
      return true;
    }
  }
  return false;
}

// Reads exactly n bytes (or until the peer closes or stop is set).
std::vector<unsigned char> read_exactly(int fd, size_t n, const std::atomic<bool>& stop)
{
  std::vector<unsigned char> got;
  unsigned char buf[256];
  while (got.size() < n && wait_readable(fd, stop))
  {
    ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0)
    {
      break;
    }
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// A board stand-in: listens on 127.0.0.1 on a free port and hands every accepted connection to
// serve on its own thread, one at a time; the connection is closed after serve returns.
class TestServer
{
 public:
  using Serve = std::function<void(int conn, const std::atomic<bool>& stop)>;

  explicit TestServer(Serve serve, int backlog = 8) : serve_(std::move(serve))
  {
    listener_ = bound_socket(&port_);
    if (listener_ < 0 || listen(listener_, backlog) != 0)
    {
      throw std::runtime_error("test server cannot listen");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer()
  {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  int listener() const { return listener_; }
  int connections() const { return connections_; }
  // Connections whose serve has returned (for hold_open: that the client closed).
  int finished() const { return finished_; }
  std::string path() const { return "127.0.0.1:" + std::to_string(port_); }

  // What the connections have sent, as serve recorded it.
  std::vector<unsigned char> received()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void record(const std::vector<unsigned char>& b)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), b.begin(), b.end());
  }

 private:
  void run()
  {
    while (wait_readable(listener_, stop_))
    {
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0)
      {
        continue;
      }
      ++connections_;
      serve_(conn, stop_);
      close(conn);
      ++finished_;
    }
  }

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::vector<unsigned char> received_;
  std::thread thread_;
};

// Keeps the connection open until the client closes it or the test ends; sends nothing.
void hold_open(int conn, const std::atomic<bool>& stop)
{
  unsigned char buf[256];
  while (wait_readable(conn, stop) && recv(conn, buf, sizeof(buf), 0) > 0)
  {
  }
}

// Restores the module's time constants after every test.
class Tcp : public ::testing::Test
{
 protected:
  void TearDown() override
  {
    settoinact(10000);
    setticonnect(10000);
    settiwait(5000);
  }
  // Runs f and fails the test when it takes longer than a generous deadline.
  template <class F>
  auto within(F f, std::chrono::seconds deadline = 20s)
  {
    Clock::time_point start = Clock::now();
    auto r = f();
    EXPECT_LT(Clock::now() - start, deadline);
    return r;
  }
};
}  // namespace

TEST_F(Tcp, TimeConstantsAreTheBoardValues)
{
  EXPECT_EQ(settoinact(1), 10000);
  EXPECT_EQ(setticonnect(1), 10000);
  EXPECT_EQ(settiwait(1), 5000);
}

// A new client holds the path's address and port and no socket; the first write resolves,
// connects and sends in one call, and a read takes the reply.
TEST_F(Tcp, FirstWriteResolvesConnectsAndSends)
{
  TestServer server(
      [&](int conn, const std::atomic<bool>& stop)
      {
        std::vector<unsigned char> frame = read_exactly(conn, 6, stop);
        // The server is read through received() only after the reply has arrived.
        server.record(frame);
        send(conn, "ok", 2, MSG_NOSIGNAL);
        hold_open(conn, stop);
      });
  char msg[4096] = "";
  CliPtr cli(opentcpcli(server.path().c_str(), msg));
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->svr.state, 0);
  EXPECT_STREQ(cli->svr.saddr, "127.0.0.1");
  EXPECT_EQ(cli->svr.port, server.port());
  EXPECT_EQ(cli->svr.tcon, 0);
  EXPECT_EQ(cli->toinact, 10000);
  EXPECT_EQ(cli->tirecon, 10000);

  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);
  EXPECT_EQ(cli->svr.state, 2);
  EXPECT_STREQ(msg, "127.0.0.1");
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(getsockopt(cli->svr.sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  unsigned char reply[4096];
  ASSERT_EQ(within([&] { return readtcpcli(cli.get(), reply, sizeof(reply), msg); }), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 2), "ok");
  EXPECT_EQ(server.received(), std::vector<unsigned char>(kFrame, kFrame + 6));
}

// Paths that reach the same server: a port text that goes on after its number, and the full
// stream path whose user, password, mount point and string are dropped.
TEST_F(Tcp, PathsWithMorePartsReachTheSameServer)
{
  TestServer server(
      [&](int conn, const std::atomic<bool>& stop)
      {
        server.record(read_exactly(conn, 6, stop));
        hold_open(conn, stop);
      });
  const std::string port = std::to_string(server.port());
  const std::string paths[] = {
      "127.0.0.1:" + port + "x",
      "user:passwd@127.0.0.1:" + port + "/mnt:str",
      "a.user.name:a-long-password@127.0.0.1:" + port + "/a/mount/point:with:a:string",
  };
  for (const std::string& path : paths)
  {
    SCOPED_TRACE(path);
    char msg[4096] = "";
    CliPtr cli(opentcpcli(path.c_str(), msg));
    ASSERT_TRUE(cli);
    EXPECT_STREQ(cli->svr.saddr, "127.0.0.1");
    EXPECT_EQ(cli->svr.port, server.port());
    EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);
    EXPECT_STREQ(msg, "127.0.0.1");
  }
  EXPECT_TRUE(wait_for([&] { return server.received().size() == 18u; }));
}

TEST_F(Tcp, OpenRefusesPathsWithoutAPortOrWithOverLongTexts)
{
  struct Case
  {
    std::string path;
    const char* msg;
  } cases[] = {
      {"127.0.0.1:x4000", "port error: x4000"},
      {"127.0.0.1", "port error: "},
      {"127.0.0.1:", "port error: "},
      {std::string(1024, 'a'), "path too long (more than 1023 characters)"},
      {std::string(256, 'a') + ":4000", "address too long (more than 255 characters)"},
      {"127.0.0.1:" + std::string(256, '4'), "port too long (more than 255 characters)"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    char msg[4096] = "";
    EXPECT_EQ(opentcpcli(c.path.c_str(), msg), nullptr);
    EXPECT_STREQ(msg, c.msg);
  }
}

// A refused connect fails with its error number and leaves no delay: the next write tries at
// once, and connects as soon as someone listens.
TEST_F(Tcp, RefusedConnectIsRetriedAtOnce)
{
  int port;
  int board = bound_socket(&port);  // bound, not listening: connects are refused
  ASSERT_GE(board, 0);
  char msg[4096] = "";
  CliPtr cli(opentcpcli(("127.0.0.1:" + std::to_string(port)).c_str(), msg));
  ASSERT_TRUE(cli);
  const int fds = open_descriptors();
  for (int attempt = 0; attempt < 2; ++attempt)
  {
    EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
    EXPECT_STREQ(msg, "connect error (111)");
    EXPECT_EQ(cli->svr.state, 0);
    EXPECT_EQ(cli->svr.tcon, 0);
    EXPECT_EQ(open_descriptors(), fds);  // the failed socket is closed
  }
  ASSERT_EQ(listen(board, 1), 0);
  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);
  EXPECT_EQ(cli->svr.state, 2);
  EXPECT_STREQ(msg, "127.0.0.1");
  close(board);
}

// A reply read from a board that does not answer. One that closes the connection: the read
// returns 0, the client stays connected and msg keeps the address text written at connect time.
// One that keeps the connection and never answers: the read gives up after the wait bound with
// "timeout" and the connection is dropped as after any receive failure.
TEST_F(Tcp, ReplyFromABoardThatDoesNotAnswer)
{
  settiwait(300);
  struct Case
  {
    const char* name;
    TestServer::Serve serve;
    const char* msg;
    int state;
  } cases[] = {
      {"closes", [](int conn, const std::atomic<bool>& stop) { read_exactly(conn, 6, stop); }, "127.0.0.1", 2},
      {"never answers", hold_open, "timeout", 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    TestServer server(c.serve);
    char msg[4096] = "";
    CliPtr cli(opentcpcli(server.path().c_str(), msg));
    ASSERT_TRUE(cli);
    ASSERT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);
    unsigned char reply[4096];
    EXPECT_EQ(within([&] { return readtcpcli(cli.get(), reply, sizeof(reply), msg); }), 0);
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(cli->svr.state, c.state);
    if (c.state == 0)
    {
      EXPECT_EQ(cli->svr.tcon, cli->tirecon);
      // The client closed its socket: the board sees the end of the connection.
      EXPECT_TRUE(wait_for([&] { return server.finished() == 1; }));
    }
  }
}

// A board that stops taking bytes: the send gives up after the wait bound with "timeout".
TEST_F(Tcp, BoardThatTakesNoBytesEndsTheSendWithTimeout)
{
  settiwait(300);
  std::atomic<bool> release{false};
  TestServer server(
      [&](int, const std::atomic<bool>& stop)
      {
        while (!stop && !release)
        {
          std::this_thread::sleep_for(10ms);
        }
      });
  char msg[4096] = "";
  CliPtr cli(opentcpcli(server.path().c_str(), msg));
  ASSERT_TRUE(cli);
  std::vector<unsigned char> block(1 << 20, 0x55);
  int sent = 1;
  // Fill the socket buffers on both sides until a send comes back empty-handed.
  within(
      [&]
      {
        for (int i = 0; i < 1000 && sent > 0; ++i)
        {
          sent = writetcpcli(cli.get(), block.data(), static_cast<int>(block.size()), msg);
        }
        return sent;
      });
  release = true;
  EXPECT_EQ(sent, 0);
  EXPECT_STREQ(msg, "timeout");
  EXPECT_EQ(cli->svr.state, 0);
}

// A connect that never completes (the board's accept queue is full, its handshakes go
// unanswered) gives up after the wait bound with "connect error (110)"; the client is closed as
// after any failed connect.
TEST_F(Tcp, ConnectThatNeverCompletesGivesUp)
{
  settiwait(300);
  int port;
  int board = bound_socket(&port);
  ASSERT_GE(board, 0);
  ASSERT_EQ(listen(board, 0), 0);
  // One connection fills the queue; it is never accepted.
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);

  char msg[4096] = "";
  CliPtr cli(opentcpcli(("127.0.0.1:" + std::to_string(port)).c_str(), msg));
  ASSERT_TRUE(cli);
  const int fds = open_descriptors();
  EXPECT_EQ(within([&] { return writetcpcli(cli.get(), kFrame, 6, msg); }), 0);
  EXPECT_STREQ(msg, "connect error (110)");
  EXPECT_EQ(cli->svr.state, 0);
  EXPECT_EQ(open_descriptors(), fds);
  close(filler);
  close(board);
}

// A send on a connection the board has reset fails with "send error (%d)" and never raises
// SIGPIPE (which would end this test program). The first send after the reset reports the reset
// (104); once that is consumed, the broken pipe (32).
TEST_F(Tcp, SendOnResetConnectionFailsWithoutSigpipe)
{
  struct Case
  {
    bool consumeReset;
    const char* msg;
  } cases[] = {{false, "send error (104)"}, {true, "send error (32)"}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.msg);
    TestServer server(
        [](int conn, const std::atomic<bool>& stop)
        {
          read_exactly(conn, 6, stop);
          struct linger lg = {1, 0};  // close with a reset
          setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        });
    char msg[4096] = "";
    CliPtr cli(opentcpcli(server.path().c_str(), msg));
    ASSERT_TRUE(cli);
    ASSERT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);
    // Wait for the reset to arrive.
    struct pollfd p = {cli->svr.sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(p.revents & (POLLERR | POLLHUP));
    if (c.consumeReset)
    {
      int err = 0;
      socklen_t len = sizeof(err);
      ASSERT_EQ(getsockopt(cli->svr.sock, SOL_SOCKET, SO_ERROR, &err, &len), 0);
      ASSERT_EQ(err, ECONNRESET);
    }
    EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(cli->svr.state, 0);
    EXPECT_EQ(cli->svr.tcon, cli->tirecon);
  }
}

// Two calls further apart than the inactivity time-out: the second fails with "timeout" and
// closes the connection; calls within the reconnect delay fail without a text; after it the
// client connects again. (Both constants are shortened for the test.)
TEST_F(Tcp, InactivityTimeoutAndReconnectDelay)
{
  settoinact(200);
  setticonnect(2000);  // long enough for the call within it, however late the test runs
  TestServer server(hold_open);
  char msg[4096] = "";
  CliPtr cli(opentcpcli(server.path().c_str(), msg));
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->toinact, 200);
  EXPECT_EQ(cli->tirecon, 2000);
  ASSERT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 6);

  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
  EXPECT_STREQ(msg, "timeout");
  EXPECT_EQ(cli->svr.state, 0);
  EXPECT_EQ(cli->svr.tcon, 2000);
  const uint32_t tdis = cli->svr.tdis;

  msg[0] = '\0';
  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(cli->svr.state, 1);  // socket made, waiting for the delay to pass

  // Once the delay has passed the client reconnects.
  EXPECT_TRUE(wait_for([&] { return writetcpcli(cli.get(), kFrame, 6, msg) == 6; }));
  EXPECT_EQ(cli->svr.state, 2);
  EXPECT_GE(tickget() - tdis, 2000u);
  EXPECT_TRUE(wait_for([&] { return server.connections() == 2; }));
}

// A name that cannot be resolved fails every write with "address error (%s)" and sets the
// reconnect delay; once it resolves, writes fail without a text until the delay after the last
// failure has passed, then connect. Names of digits and dots that are no IPv4 address fail in
// the resolver without a lookup on the network.
TEST_F(Tcp, UnresolvableNameAndTheDelayAfterIt)
{
  setticonnect(2000);  // long enough for the call within it, however late the test runs
  TestServer server(hold_open);
  char msg[4096] = "";
  CliPtr cli(opentcpcli(("999.999.999.999:" + std::to_string(server.port())).c_str(), msg));
  ASSERT_TRUE(cli);
  const int fds = open_descriptors();
  for (int attempt = 0; attempt < 2; ++attempt)
  {
    msg[0] = '\0';
    EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
    EXPECT_STREQ(msg, "address error (999.999.999.999)");
    EXPECT_EQ(cli->svr.state, 0);
    EXPECT_EQ(cli->svr.tcon, 2000);
    EXPECT_EQ(open_descriptors(), fds);
  }

  strcpy(cli->svr.saddr, "127.0.0.1");  // the name resolves from now on
  msg[0] = '\0';
  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg), 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(cli->svr.state, 1);
  EXPECT_TRUE(wait_for([&] { return writetcpcli(cli.get(), kFrame, 6, msg) == 6; }));
  EXPECT_STREQ(msg, "127.0.0.1");
}

// The longest address text gives the longest text of the module, 271 characters: it fits a
// buffer of exactly 272.
TEST_F(Tcp, LongestAddressErrorFitsItsBuffer)
{
  std::string name;
  while (name.size() < 253)
  {
    name += "1.";
  }
  name += "1";  // 255 characters of digits and dots, no address
  ASSERT_EQ(name.size(), 255u);
  std::unique_ptr<char[]> msg(new char[STREAM_MSGSIZE]);
  CliPtr cli(opentcpcli((name + ":4000").c_str(), msg.get()));
  ASSERT_TRUE(cli);
  EXPECT_EQ(writetcpcli(cli.get(), kFrame, 6, msg.get()), 0);
  EXPECT_EQ(std::string(msg.get()), "address error (" + name + ")");
  EXPECT_EQ(strlen(msg.get()), static_cast<size_t>(STREAM_MSGSIZE - 1));
}

// Closing releases the client and closes only a socket that is open.
TEST_F(Tcp, CloseReleasesClientsInEveryState)
{
  int port;
  int board = bound_socket(&port);
  ASSERT_GE(board, 0);
  const int fds = open_descriptors();
  char msg[4096];
  closetcpcli(opentcpcli(("127.0.0.1:" + std::to_string(port)).c_str(), msg));  // never connected
  tcpcli_t* refused = opentcpcli(("127.0.0.1:" + std::to_string(port)).c_str(), msg);
  ASSERT_TRUE(refused);
  EXPECT_EQ(writetcpcli(refused, kFrame, 6, msg), 0);  // connect refused
  closetcpcli(refused);
  EXPECT_EQ(open_descriptors(), fds);

  ASSERT_EQ(listen(board, 1), 0);
  tcpcli_t* connected = opentcpcli(("127.0.0.1:" + std::to_string(port)).c_str(), msg);
  ASSERT_EQ(writetcpcli(connected, kFrame, 6, msg), 6);
  EXPECT_EQ(open_descriptors(), fds + 1);
  closetcpcli(connected);
  EXPECT_EQ(open_descriptors(), fds);
  closetcpcli(nullptr);
  close(board);
}
