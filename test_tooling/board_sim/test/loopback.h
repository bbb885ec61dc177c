// Loopback helpers for the simulator's tests: a UDP receiver on a free port of 127.0.0.1, a TCP
// client, and an independent reading of the time-tag header.
#ifndef BOARD_SIM_TEST_LOOPBACK_H
#define BOARD_SIM_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace board_sim_test
{
using Clock = std::chrono::steady_clock;

inline sockaddr_in loopback_addr(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A datagram and the moment it arrived.
struct Datagram
{
  std::vector<unsigned char> bytes;
  Clock::time_point at;
};

// A UDP socket bound to a port of 127.0.0.1 that the kernel picked.
class UdpReceiver
{
 public:
  UdpReceiver()
  {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_addr(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int rcvbuf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  }
  ~UdpReceiver() { close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return port_; }

  // Receives until count datagrams arrived or timeout_s passed.
  std::vector<Datagram> receive(size_t count, double timeout_s)
  {
    std::vector<Datagram> out;
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    std::vector<unsigned char> buf(70000);
    while (out.size() < count && Clock::now() < end)
    {
      timeval tv = {0, 50000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0)
      {
        out.push_back(Datagram{std::vector<unsigned char>(buf.begin(), buf.begin() + n), Clock::now()});
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to a port of 127.0.0.1; fd() is -1 when it could not connect.
class TcpClient
{
 public:
  explicit TcpClient(int port)
  {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_addr(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TcpClient()
  {
    if (fd_ >= 0)
    {
      close(fd_);
    }
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int fd() const { return fd_; }
  bool send(const unsigned char* data, size_t n)
  {
    return ::send(fd_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }

  // One receive with a time limit: the bytes, or -1 on time-out or error, or 0 when the peer closed.
  ssize_t receive(std::vector<unsigned char>* out, double timeout_s)
  {
    timeval tv = {static_cast<time_t>(timeout_s),
                  static_cast<suseconds_t>((timeout_s - static_cast<long>(timeout_s)) * 1e6)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    unsigned char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (out)
    {
      out->assign(buf, buf + (n > 0 ? n : 0));
    }
    return n;
  }

 private:
  int fd_ = -1;
};

// The header's numbers read the way the receivers read them: from the first byte of each slot,
// after blanks, up to the first byte that is not a digit. valid is false when a slot has no digit
// or the datagram ends before it.
struct ParsedTag
{
  bool valid = false;
  long long seq = 0, week = 0, sow = 0, usec = 0;
  long long gpsUsec() const { return (week * 604800 + sow) * 1000000 + usec; }
};

inline ParsedTag parse_tag(const std::vector<unsigned char>& d)
{
  ParsedTag t;
  const int pos[4] = {5, 15, 22, 29};
  long long* out[4] = {&t.seq, &t.week, &t.sow, &t.usec};
  t.valid = true;
  for (int i = 0; i < 4; ++i)
  {
    size_t p = static_cast<size_t>(pos[i]);
    while (p < d.size() && d[p] == ' ')
    {
      ++p;
    }
    long long v = 0;
    bool digit = false;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9')
    {
      v = v * 10 + (d[p] - '0');
      digit = true;
      ++p;
    }
    *out[i] = v;
    t.valid = t.valid && digit;
  }
  return t;
}

}  // namespace board_sim_test

#endif  // BOARD_SIM_TEST_LOOPBACK_H
