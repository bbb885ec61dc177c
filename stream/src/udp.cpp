/*
 * Splits stream paths of the form user:passwd@addr:port/mntpnt:str into their parts, and runs a
 * UDP server socket that takes datagrams on one port on all interfaces. openudpsvr decodes only
 * the port from the path, parses it and hands it to genudp. genudp makes the socket, sets its
 * time-outs, buffer sizes and receive timestamps, and binds it. readudpsvr takes one datagram at a
 * time and records the sender and the receive time in the udp_t. closeudpsvr ends its use by
 * closing the socket and freeing the struct.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "stream_detail.h"

namespace
{
constexpr int buffsize = 32768;  // socket receive and send buffer size (bytes)
constexpr int tirecv = 2;        // receive and send time-out of a server socket (s)

// Copies src into a wanted output of STREAM_TEXTSIZE characters (an output not wanted is null).
int copypart(char* dst, const char* src, const char* what, char* msg)
{
  // A null dst counts as success, so callers pass null for parts they do not want and the decoder
  // still cuts the buffer the same way.
  return !dst || copytext(dst, src, strlen(src), STREAM_TEXTSIZE, what, msg);
}

void emptyparts(char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str)
{
  for (char* p : {addr, port, user, passwd, mntpnt, str})
  {
    if (p)
    {
      *p = '\0';
    }
  }
}

// The steps of the path decoder on buff, a working copy that is cut into its parts.
int splitpath(char* buff, char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str, char* msg)
{
  // Mount point and string: after the first slash that follows the last at sign.
  char* p = strrchr(buff, '@');
  // Searching from the last at sign keeps a slash inside the user or password from being taken for
  // the mount point's start: "u:p/x@h:80/m:s" finds the slash before "m".
  char* q = strchr(p ? p : buff, '/');
  if (q)
  {
    // Only the first colon after the slash ends the mount point, so the string may hold colons:
    // "/a/mount/point:with:a:string" gives mount point "a/mount/point" and string "with:a:string".
    char* r = strchr(q + 1, ':');
    if (r)
    {
      *r = '\0';
      if (!copypart(str, r + 1, "string", msg))
      {
        return 0;
      }
    }
    *q = '\0';
    if (!copypart(mntpnt, q + 1, "mount point", msg))
    {
      return 0;
    }
  }
  // User and password: before the last at sign.
  char* host = buff;
  // This searches again because the buffer now ends at the slash, so an at sign in the mount point
  // or string is no longer seen.
  if ((p = strrchr(buff, '@')))
  {
    *p = '\0';
    host = p + 1;
    // The first colon splits user from password, so a password may hold colons but a user may not.
    if ((q = strchr(buff, ':')))
    {
      *q = '\0';
      if (!copypart(passwd, q + 1, "password", msg))
      {
        return 0;
      }
    }
    if (!copypart(user, buff, "user", msg))
    {
      return 0;
    }
  }
  if ((q = strchr(host, ':')))
  {
    *q = '\0';
    if (!copypart(port, q + 1, "port", msg))
    {
      return 0;
    }
  }
  return copypart(addr, host, "address", msg);
}
}  // namespace

int errsock() { return errno; }

// size counts the terminator, so size 256 accepts 255 characters and refuses 256 with "more than
// 255 characters". dst is left untouched on refusal.
int copytext(char* dst, const char* src, size_t len, int size, const char* what, char* msg)
{
  if (len >= static_cast<size_t>(size))
  {
    if (msg)
    {
      snprintf(msg, STREAM_MSGSIZE, "%s too long (more than %d characters)", what, size - 1);
    }
    return 0;
  }
  memcpy(dst, src, len);
  dst[len] = '\0';
  return 1;
}

int decodeudppath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str,
                  char* msg)
{
  // addr is written last by the steps; on a refusal every wanted output is left empty.
  emptyparts(nullptr, port, user, passwd, mntpnt, str);
  char buff[STREAM_PATHSIZE];
  // The path is copied because splitpath writes terminators into its buffer, and path is const.
  if (!copytext(buff, path, strlen(path), sizeof(buff), "path", msg))
  {
    emptyparts(addr, port, user, passwd, mntpnt, str);
    return 0;
  }
  if (!splitpath(buff, addr, port, user, passwd, mntpnt, str, msg))
  {
    emptyparts(addr, port, user, passwd, mntpnt, str);
    return 0;
  }
  return 1;
}

udp_t* genudp(int type, int port, const char* saddr, char* msg)
{
  // calloc zeroes every field not set below.
  udp_t* udp = static_cast<udp_t*>(calloc(1, sizeof(udp_t)));
  if (!udp)
  {
    return nullptr;
  }
  udp->state = 2;
  udp->type = type;
  udp->port = port;
  snprintf(udp->saddr, sizeof(udp->saddr), "%s", saddr);

  if ((udp->sock = socket(AF_INET, SOCK_DGRAM, 0)) < 0)
  {
    const int err = errsock();
    snprintf(msg, STREAM_MSGSIZE, "socket error (%d: %s)", err, strerror(err));
    free(udp);
    return nullptr;
  }
  // With a receive time-out, recvmsg gives up after tirecv seconds and returns -1 instead of
  // blocking for ever.
  struct timeval tv = {tirecv, 0};
  if (setsockopt(udp->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1 ||
      setsockopt(udp->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1)
  {
    snprintf(msg, STREAM_MSGSIZE, "sockopt error: notimeo");
    close(udp->sock);
    free(udp);
    return nullptr;
  }
  int bs = buffsize;
  // A refused buffer size is not fatal: the socket is still returned, with msg holding the text.
  if (setsockopt(udp->sock, SOL_SOCKET, SO_RCVBUF, &bs, sizeof(bs)) == -1 ||
      setsockopt(udp->sock, SOL_SOCKET, SO_SNDBUF, &bs, sizeof(bs)) == -1)
  {
    snprintf(msg, STREAM_MSGSIZE, "sockopt error: bufsiz");
  }
  // Receive timestamps, best effort: without them readudpsvr reads the clock instead.
  int on = 1;
  if (setsockopt(udp->sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == -1)
  {
    setsockopt(udp->sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
  }
  udp->addr.sin_family = AF_INET;
  udp->addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  udp->addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is bound on INADDR_ANY, so datagrams to any local interface reach it.
  if (bind(udp->sock, reinterpret_cast<struct sockaddr*>(&udp->addr), sizeof(udp->addr)) == -1)
  {
    const int err = errsock();
    snprintf(msg, STREAM_MSGSIZE, "bind error (%d: %s): %d", err, strerror(err), port);
    close(udp->sock);
    free(udp);
    return nullptr;
  }
  return udp;
}

udp_t* openudpsvr(const char* path, char* msg)
{
  char sport[STREAM_TEXTSIZE];
  if (!decodeudppath(path, nullptr, sport, nullptr, nullptr, nullptr, nullptr, msg))
  {
    return nullptr;
  }
  int port;
  // sscanf takes the leading number, so "4000x" gives 4000, while an empty or non-numeric port
  // text is refused.
  if (sscanf(sport, "%d", &port) < 1)
  {
    snprintf(msg, STREAM_MSGSIZE, "port error: %s", sport);
    return nullptr;
  }
  return genudp(0, port, "", msg);
}

int readudpsvr(udp_t* udpsvr, unsigned char* buff, int n, char* /*msg*/)
{
  if (!udpsvr || n < 0)
  {
    return -1;
  }
  struct iovec iov = {buff, static_cast<size_t>(n)};
  union
  {
    // The control buffer has room for either timestamp kind, and the union aligns it for cmsghdr
    // access.
    char buf[CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(struct timeval))];
    struct cmsghdr align;
  } control;
  struct msghdr mh = {};
  struct sockaddr_in from = {};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof(from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.buf;
  mh.msg_controllen = sizeof(control.buf);
  // An empty datagram gives 0: it is no failure, and the datagrams behind it are still queued.
  const ssize_t nr = recvmsg(udpsvr->sock, &mh, 0);
  if (nr < 0)
  {
    return -1;
  }
  // from and rcvtime change only when a datagram was taken. A datagram longer than n is cut to n
  // bytes.
  udpsvr->from = from;
  udpsvr->rcvstamped = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
  {
    if (c->cmsg_level != SOL_SOCKET)
    {
      continue;
    }
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(struct timespec)))
    {
      struct timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      udpsvr->rcvtime = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
      udpsvr->rcvstamped = 1;
    }
    else if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(struct timeval)))
    {
      struct timeval tv;
      memcpy(&tv, CMSG_DATA(c), sizeof(tv));
      udpsvr->rcvtime = static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
      udpsvr->rcvstamped = 1;
    }
  }
  // The fallback uses CLOCK_REALTIME, the same epoch as the kernel stamps, so rcvtime is
  // comparable either way.
  if (!udpsvr->rcvstamped)
  {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    udpsvr->rcvtime = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
  }
  return static_cast<int>(nr);
}

void closeudpsvr(udp_t* udpsvr)
{
  if (!udpsvr)
  {
    return;
  }
  close(udpsvr->sock);
  free(udpsvr);
}
