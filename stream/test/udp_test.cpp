#include "stream/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <test_harness/ros_graph.h>
#include <test_harness/udp_sender.h>
#include <test_harness/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stream_detail.h"

namespace
{
using common_testing::open_descriptors;
using common_testing::wait_for;
using Clock = std::chrono::steady_clock;

struct UdpCloser
{
  void operator()(udp_t* s) const { closeudpsvr(s); }
};
using UdpPtr = std::unique_ptr<udp_t, UdpCloser>;

// The port a socket is bound to.
int bound_port(int sock, in_addr_t* addr = nullptr)
{
  struct sockaddr_in a = {};
  socklen_t len = sizeof(a);
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
  {
    return -1;
  }
  if (addr)
  {
    *addr = ntohl(a.sin_addr.s_addr);
  }
  return ntohs(a.sin_port);
}

// Sends one datagram to 127.0.0.1:port.
void send_to(int port, const std::vector<unsigned char>& data)
{
  ASSERT_TRUE(common_testing::UdpSender(port).send(data));
}

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i)
  {
    v[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
  }
  return v;
}

// A server on a free port, with that port.
UdpPtr open_free(int* port)
{
  char msg[4096] = "";
  UdpPtr svr(openudpsvr(":0", msg));
  *port = svr ? bound_port(svr->sock) : -1;
  return svr;
}
}  // namespace

// Every part of the stream path, each output a buffer of exactly 256 characters.
TEST(UdpPath, SplitsEveryPart)
{
  struct Case
  {
    const char* path;
    const char *addr, *port, *user, *passwd, *mntpnt, *str;
  } cases[] = {
      {":6000", "", "6000", "", "", "", ""},
      {"", "", "", "", "", "", ""},
      {"board", "board", "", "", "", "", ""},
      {"10.0.0.1:4000", "10.0.0.1", "4000", "", "", "", ""},
      {"user:passwd@board:4000/mnt:str", "board", "4000", "user", "passwd", "mnt", "str"},
      {"user@board/mnt", "board", "", "user", "", "mnt", ""},
      {"board:4000/mnt:a:b", "board", "4000", "", "", "mnt", "a:b"},
      {"a@b@board:1", "board", "1", "a@b", "", "", ""},
      {"u:p:q@board:1:2", "board", "1:2", "u", "p:q", "", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    std::vector<std::unique_ptr<char[]>> out;
    for (int i = 0; i < 6; ++i)
    {
      out.emplace_back(new char[STREAM_TEXTSIZE]);
      strcpy(out.back().get(), "stale");
    }
    char msg[STREAM_MSGSIZE] = "";
    ASSERT_EQ(
        decodeudppath(c.path, out[0].get(), out[1].get(), out[2].get(), out[3].get(), out[4].get(), out[5].get(), msg),
        1);
    EXPECT_STREQ(out[0].get(), c.addr);
    EXPECT_STREQ(out[1].get(), c.port);
    EXPECT_STREQ(out[2].get(), c.user);
    EXPECT_STREQ(out[3].get(), c.passwd);
    EXPECT_STREQ(out[4].get(), c.mntpnt);
    EXPECT_STREQ(out[5].get(), c.str);
    EXPECT_STREQ(msg, "");
  }
  // Parts that are not wanted are not written.
  char port[STREAM_TEXTSIZE];
  EXPECT_EQ(decodeudppath("u:p@h:7/m:s", nullptr, port, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(port, "7");
}

// Texts that do not fit their buffers are refused; the outputs are exactly as large as documented,
// so a write past them is caught by AddressSanitizer.
TEST(UdpPath, RefusesTextsLongerThanTheirBuffers)
{
  const std::string p255(255, '1'), p256(256, '1');
  struct Case
  {
    std::string path;
    bool wantAddr;
    int result;
    const char* msg;
    std::string port;
  } cases[] = {
      {std::string(1023 - 5, 'a') + ":4000", true, 0, "address too long (more than 255 characters)", ""},
      {std::string(1023 - 5, 'a') + ":4000", false, 1, "", "4000"},
      {std::string(1024 - 5, 'a') + ":4000", false, 0, "path too long (more than 1023 characters)", ""},
      {":" + p255, true, 1, "", p255},
      {":" + p256, true, 0, "port too long (more than 255 characters)", ""},
      {std::string(255, 'a') + ":1", true, 1, "", "1"},
      {"u@h:1/" + p256, true, 1, "", "1"},  // the mount point is not wanted here
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path.size());
    std::unique_ptr<char[]> addr(new char[STREAM_TEXTSIZE]), port(new char[STREAM_TEXTSIZE]);
    std::unique_ptr<char[]> msg(new char[STREAM_MSGSIZE]);
    msg[0] = '\0';
    EXPECT_EQ(decodeudppath(c.path.c_str(), c.wantAddr ? addr.get() : nullptr, port.get(), nullptr, nullptr, nullptr,
                            nullptr, msg.get()),
              c.result);
    EXPECT_STREQ(msg.get(), c.msg);
    EXPECT_EQ(std::string(port.get()), c.port);
  }
  std::unique_ptr<char[]> mnt(new char[STREAM_TEXTSIZE]);
  char msg[STREAM_MSGSIZE] = "";
  EXPECT_EQ(decodeudppath(("h:1/" + p256).c_str(), nullptr, nullptr, nullptr, nullptr, mnt.get(), nullptr, msg), 0);
  EXPECT_STREQ(msg, "mount point too long (more than 255 characters)");

  char open_msg[4096] = "";
  EXPECT_EQ(openudpsvr((":" + std::string(2000, '6')).c_str(), open_msg), nullptr);
  EXPECT_STREQ(open_msg, "path too long (more than 1023 characters)");
}

// The server takes only the port of its path and binds every local address on its low 16 bits.
// The literal ports (6000, 70000 -> 4464) are replaced by a free port P, P + 65536 -> P.
TEST(UdpServer, OpensOnThePortOfItsPath)
{
  // Below the kernel's ephemeral ports: the server is opened on P again and again, and a socket of
  // another test bound to port 0 meanwhile never gets P.
  const int p = common_testing::free_settled_port(SOCK_DGRAM);
  const std::string ps = std::to_string(p);
  struct Case
  {
    std::string path;
    bool opens;
    int port;  // udp_t::port, when it opens
    const char* msg;
  } cases[] = {
      {":" + ps, true, p, ""},                                 // :6000
      {":abc", false, 0, "port error: abc"},                   // :abc
      {"", false, 0, "port error: "},                          // empty path
      {ps, false, 0, "port error: "},                          // no colon
      {"board:" + ps, true, p, ""},                            // addr:6000, address ignored
      {":" + ps + "x", true, p, ""},                           // 6000x
      {":" + std::to_string(p + 65536), true, p + 65536, ""},  // 70000 -> 4464
      {"user:pw@board:" + ps + "/mnt:str", true, p, ""},       // the other parts are dropped
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    char msg[4096] = "";
    UdpPtr svr(openudpsvr(c.path.c_str(), msg));
    EXPECT_STREQ(msg, c.msg);
    ASSERT_EQ(svr != nullptr, c.opens);
    if (!svr)
    {
      continue;
    }
    EXPECT_EQ(svr->state, 2);
    EXPECT_EQ(svr->type, 0);
    EXPECT_EQ(svr->port, c.port);
    EXPECT_STREQ(svr->saddr, "");
    in_addr_t bound_addr = 1;
    EXPECT_EQ(bound_port(svr->sock, &bound_addr), p);
    EXPECT_EQ(bound_addr, INADDR_ANY);
  }
  EXPECT_EQ(70000 & 0xFFFF, 4464);
}

TEST(UdpServer, ReceivesDatagramsSentToLoopback)
{
  int port;
  UdpPtr svr = open_free(&port);
  ASSERT_TRUE(svr);
  unsigned char buff[4096];
  char msg[4096] = "untouched";
  for (size_t len : {1u, 6u, 80u, 4096u})
  {
    std::vector<unsigned char> d = pattern(len, static_cast<unsigned>(len));
    send_to(port, d);
    ASSERT_EQ(readudpsvr(svr.get(), buff, sizeof(buff), msg), static_cast<int>(len));
    EXPECT_EQ(std::vector<unsigned char>(buff, buff + len), d);
  }
  EXPECT_STREQ(msg, "untouched");
}

// A zero-length datagram reads as 0, not as a failure; the datagram after it is intact.
TEST(UdpServer, ZeroLengthDatagramReadsAsZero)
{
  int port;
  UdpPtr svr = open_free(&port);
  ASSERT_TRUE(svr);
  send_to(port, {});
  std::vector<unsigned char> next = pattern(10, 3);
  send_to(port, next);
  unsigned char buff[4096];
  char msg[4096];
  EXPECT_EQ(readudpsvr(svr.get(), buff, sizeof(buff), msg), 0);
  ASSERT_EQ(readudpsvr(svr.get(), buff, sizeof(buff), msg), 10);
  EXPECT_EQ(std::vector<unsigned char>(buff, buff + 10), next);
}

// A datagram longer than the buffer yields its first n bytes; the rest is lost and the next
// datagram is read whole. The buffer is exactly n bytes, so a write past it is caught.
TEST(UdpServer, LongDatagramIsCutToTheBuffer)
{
  int port;
  UdpPtr svr = open_free(&port);
  ASSERT_TRUE(svr);
  std::vector<unsigned char> big = pattern(5000, 1), next = pattern(300, 9);
  send_to(port, big);
  send_to(port, next);
  std::unique_ptr<unsigned char[]> buff(new unsigned char[4096]);
  char msg[4096];
  ASSERT_EQ(readudpsvr(svr.get(), buff.get(), 4096, msg), 4096);
  EXPECT_EQ(std::vector<unsigned char>(buff.get(), buff.get() + 4096),
            std::vector<unsigned char>(big.begin(), big.begin() + 4096));
  ASSERT_EQ(readudpsvr(svr.get(), buff.get(), 4096, msg), 300);
  EXPECT_EQ(std::vector<unsigned char>(buff.get(), buff.get() + 300), next);
  // A negative capacity receives nothing.
  send_to(port, next);
  EXPECT_EQ(readudpsvr(svr.get(), buff.get(), -1, msg), -1);
}

// The wall clock in seconds since 1970, as the server's arrival times are.
double wall_now()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The kernel turns receive timestamps on a moment after the first socket of the machine asks for
// them (deferred work); until then a datagram gets the time it is read. Keeps a server of its own
// open for the rest of the test program (so that they stay on and later servers have them at once)
// and waits until a datagram that waited in it has its arrival time.
bool kernel_timestamps_on()
{
  static udp_t* keeper = nullptr;
  static int port = 0;
  if (!keeper)
  {
    keeper = open_free(&port).release();
  }
  unsigned char buff[64];
  char msg[4096];
  return keeper && wait_for(
                       [&]
                       {
                         send_to(port, {1});
                         const double sent = wall_now();
                         wait_for([&] { return wall_now() > sent + 0.02; });
                         return readudpsvr(keeper, buff, sizeof(buff), msg) == 1 && keeper->rcvtime <= sent;
                       });
}

// A datagram read late keeps the time it arrived at: the kernel's receive timestamp, taken while
// it was being sent. Without kernel timestamps (turned off on the socket) the arrival time is the
// clock read with the receive.
TEST(UdpServer, ArrivalTimeIsTheKernelsReceiveTimestamp)
{
  ASSERT_TRUE(kernel_timestamps_on());
  for (bool stamped : {true, false})
  {
    SCOPED_TRACE(stamped ? "kernel timestamps" : "no kernel timestamps");
    int port;
    UdpPtr svr = open_free(&port);
    ASSERT_TRUE(svr);
    if (!stamped)
    {
      const int off = 0;
      ASSERT_EQ(setsockopt(svr->sock, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof(off)), 0);
    }
    const double before = wall_now();
    send_to(port, pattern(36, 5));
    const double sent = wall_now();
    // The datagram waits in the socket: read half a second after it was sent.
    ASSERT_TRUE(wait_for([&] { return wall_now() > sent + 0.5; }));
    unsigned char buff[4096];
    char msg[4096];
    const double read_from = wall_now();
    ASSERT_EQ(readudpsvr(svr.get(), buff, sizeof(buff), msg), 36);
    const double read_to = wall_now();
    EXPECT_EQ(svr->rcvstamped, stamped ? 1 : 0);
    EXPECT_GE(svr->rcvtime, stamped ? before : read_from);
    EXPECT_LE(svr->rcvtime, stamped ? sent : read_to);
  }
}

// Without datagrams a read gives up after about 2 seconds.
TEST(UdpServer, SilenceEndsTheReadWithMinusOne)
{
  int port;
  UdpPtr svr = open_free(&port);
  ASSERT_TRUE(svr);
  struct timeval tv = {};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(getsockopt(svr->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 0);

  unsigned char buff[4096];
  char msg[4096];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(readudpsvr(svr.get(), buff, sizeof(buff), msg), -1);
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(waited, 1.5);  // it did wait for a datagram
  EXPECT_LT(waited, 30.0);
}

// Only one socket can hold a port: the second open fails and leaves nothing open.
TEST(UdpServer, PortAlreadyBoundIsABindError)
{
  int port;
  UdpPtr first = open_free(&port);
  ASSERT_TRUE(first);
  const int fds = open_descriptors();
  char msg[4096] = "";
  UdpPtr second(openudpsvr((":" + std::to_string(port)).c_str(), msg));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(std::string(msg), "bind error (98: Address already in use): " + std::to_string(port));
  EXPECT_EQ(open_descriptors(), fds);
  closeudpsvr(nullptr);
}
