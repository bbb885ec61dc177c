#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_detail.h"

namespace
{
constexpr int buffsize = 32768;  // socket receive and send buffer size (bytes)

// The module's time constants. They change only through the test setters.
std::atomic<int> toinact{10000};    // inactivity time-out of every new client (ms)
std::atomic<int> ticonnect{10000};  // reconnect delay of every new client and after an address failure (ms)
std::atomic<int> tiwait{5000};      // longest wait of one connect, send or receive (ms)

// Time from tick then to tick now (ms), across the wrap of the 32-bit count.
int32_t elapsed(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// Resolves name (host name or dotted IPv4 address) to its first IPv4 address; 0 when it cannot.
int resolve(const char* name, struct in_addr* out)
{
  std::vector<char> work(8192);
  for (;;)
  {
    struct hostent he, *result = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, &he, work.data(), work.size(), &result, &herr);
    if (rc == ERANGE && work.size() < 1048576)
    {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc != 0 || !result || result->h_addrtype != AF_INET || result->h_length != sizeof(*out) ||
        !result->h_addr_list[0])
    {
      return 0;
    }
    memcpy(out, result->h_addr_list[0], sizeof(*out));
    return 1;
  }
}

// Connects sock to addr, waiting at most ms milliseconds. 0 connected; otherwise the error number
// (ETIMEDOUT when the time ran out). The socket is blocking again afterwards.
int connectwait(int sock, const struct sockaddr_in* addr, int ms)
{
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
  {
    return errsock();
  }
  int err = 0;
  if (connect(sock, reinterpret_cast<const struct sockaddr*>(addr), sizeof(*addr)) == -1)
  {
    err = errsock();
    if (err == EINPROGRESS)
    {
      uint32_t start = tickget();
      for (;;)
      {
        int left = ms - elapsed(tickget(), start);
        struct pollfd pfd = {sock, POLLOUT, 0};
        int pr = left > 0 ? poll(&pfd, 1, left) : 0;
        if (pr == -1 && errno == EINTR)
        {
          continue;
        }
        if (pr == -1)
        {
          err = errsock();
        }
        else if (pr == 0)
        {
          err = ETIMEDOUT;
        }
        else
        {
          socklen_t len = sizeof(err);
          if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == -1)
          {
            err = errsock();
          }
        }
        break;
      }
    }
  }
  if (fcntl(sock, F_SETFL, flags) == -1 && err == 0)
  {
    err = errsock();
  }
  return err;
}
}  // namespace

int settoinact(int ms) { return toinact.exchange(ms); }
int setticonnect(int ms) { return ticonnect.exchange(ms); }
int settiwait(int ms) { return tiwait.exchange(ms); }

int decodetcppath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str,
                  char* msg)
{
  return decodeudppath(path, addr, port, user, passwd, mntpnt, str, msg);
}

uint32_t tickget()
{
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0)
  {
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

int setsock(int sock, char* msg)
{
  int ms = tiwait.load();
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1 ||
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1)
  {
    snprintf(msg, STREAM_MSGSIZE, "sockopt error: notimeo");
    close(sock);
    return 0;
  }
  int bs = buffsize;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bs, sizeof(bs)) == -1 ||
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bs, sizeof(bs)) == -1)
  {
    snprintf(msg, STREAM_MSGSIZE, "sockopt error: bufsiz");
  }
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1)
  {
    snprintf(msg, STREAM_MSGSIZE, "sockopt error: nodelay");
  }
  return 1;
}

int gentcp(tcp_t* tcp, char* msg)
{
  if ((tcp->sock = socket(AF_INET, SOCK_STREAM, 0)) < 0)
  {
    snprintf(msg, STREAM_MSGSIZE, "socket error (%d)", errsock());
    tcp->state = -1;
    return 0;
  }
  if (!setsock(tcp->sock, msg))
  {
    tcp->state = -1;
    return 0;
  }
  memset(&tcp->addr, 0, sizeof(tcp->addr));
  tcp->addr.sin_family = AF_INET;
  tcp->addr.sin_port = htons(static_cast<uint16_t>(tcp->port & 0xFFFF));
  if (!resolve(tcp->saddr, &tcp->addr.sin_addr))
  {
    snprintf(msg, STREAM_MSGSIZE, "address error (%s)", tcp->saddr);
    close(tcp->sock);
    tcp->state = 0;
    tcp->tcon = ticonnect.load();
    tcp->tdis = tickget();
    return 0;
  }
  tcp->state = 1;
  tcp->tact = tickget();
  return 1;
}

void discontcp(tcp_t* tcp, int tcon)
{
  if (!tcp)
  {
    return;
  }
  close(tcp->sock);
  tcp->state = 0;
  tcp->tcon = tcon;
  tcp->tdis = tickget();
}

int consock(tcpcli_t* tcpcli, char* msg)
{
  tcp_t* svr = &tcpcli->svr;
  if (svr->tcon < 0 || (svr->tcon > 0 && elapsed(tickget(), svr->tdis) < svr->tcon))
  {
    return 0;
  }
  int err = connectwait(svr->sock, &svr->addr, tiwait.load());
  if (err != 0)
  {
    snprintf(msg, STREAM_MSGSIZE, "connect error (%d)", err);
    close(svr->sock);
    svr->state = 0;
    return 0;
  }
  snprintf(msg, STREAM_MSGSIZE, "%s", svr->saddr);
  svr->state = 2;
  svr->tact = tickget();
  return 1;
}

int waittcpcli(tcpcli_t* tcpcli, char* msg)
{
  tcp_t* svr = &tcpcli->svr;
  if (svr->state < 0)
  {
    return 0;
  }
  if (svr->state == 0 && !gentcp(svr, msg))
  {
    return 0;
  }
  if (svr->state == 1 && !consock(tcpcli, msg))
  {
    return 0;
  }
  if (svr->state == 2 && tcpcli->toinact > 0 && elapsed(tickget(), svr->tact) > tcpcli->toinact)
  {
    snprintf(msg, STREAM_MSGSIZE, "timeout");
    discontcp(svr, tcpcli->tirecon);
    return 0;
  }
  return 1;
}

tcpcli_t* opentcpcli(const char* path, char* msg)
{
  tcpcli_t* tcpcli = static_cast<tcpcli_t*>(calloc(1, sizeof(tcpcli_t)));
  if (!tcpcli)
  {
    return nullptr;
  }
  char sport[STREAM_TEXTSIZE];
  if (!decodetcppath(path, tcpcli->svr.saddr, sport, nullptr, nullptr, nullptr, nullptr, msg))
  {
    free(tcpcli);
    return nullptr;
  }
  if (sscanf(sport, "%d", &tcpcli->svr.port) < 1)
  {
    snprintf(msg, STREAM_MSGSIZE, "port error: %s", sport);
    free(tcpcli);
    return nullptr;
  }
  tcpcli->svr.tcon = 0;
  tcpcli->toinact = toinact.load();
  tcpcli->tirecon = ticonnect.load();
  return tcpcli;
}

// One send or receive on a usable connection: io moves the bytes and returns what the system call
// returned. A result of -1 is a failure of the step: "timeout" when the wait bound ran out,
// "<what> error (%d)" with another error number, "disconnected" without one; the connection is
// dropped with the reconnect delay.
namespace
{
template <class Io>
int moveio(tcpcli_t* tcpcli, int n, const char* what, char* msg, Io io)
{
  if (!tcpcli || n < 0 || !waittcpcli(tcpcli, msg))
  {
    return 0;
  }
  // A signal that interrupts the wait (a stop request, the process stopped and continued) breaks
  // no connection: the same step is taken again.
  ssize_t nio;
  do
  {
    nio = io(tcpcli->svr.sock);
  } while (nio == -1 && errno == EINTR);
  if (nio == -1)
  {
    int err = errsock();
    if (err == EAGAIN || err == EWOULDBLOCK)
    {
      snprintf(msg, STREAM_MSGSIZE, "timeout");
    }
    else if (err != 0)
    {
      snprintf(msg, STREAM_MSGSIZE, "%s error (%d)", what, err);
    }
    else
    {
      snprintf(msg, STREAM_MSGSIZE, "disconnected");
    }
    discontcp(&tcpcli->svr, tcpcli->tirecon);
    return 0;
  }
  if (nio > 0)
  {
    tcpcli->svr.tact = tickget();
  }
  return static_cast<int>(nio);
}
}  // namespace

int writetcpcli(tcpcli_t* tcpcli, const unsigned char* buff, int n, char* msg)
{
  // MSG_NOSIGNAL: a peer that has reset the connection gives EPIPE, never SIGPIPE.
  return moveio(tcpcli, n, "send", msg,
                [&](int sock) { return send(sock, buff, static_cast<size_t>(n), MSG_NOSIGNAL); });
}

int readtcpcli(tcpcli_t* tcpcli, unsigned char* buff, int n, char* msg)
{
  return moveio(tcpcli, n, "recv", msg, [&](int sock) { return recv(sock, buff, static_cast<size_t>(n), 0); });
}

void closetcpcli(tcpcli_t* tcpcli)
{
  if (!tcpcli)
  {
    return;
  }
  if (tcpcli->svr.state == 1 || tcpcli->svr.state == 2)
  {
    close(tcpcli->svr.sock);
  }
  free(tcpcli);
}
