// UDP server stream: one IPv4 datagram socket bound to every local address on one port, from
// which the caller takes datagrams one at a time. A receive waits at most 2 seconds.
//
// Server path: a colon and the port number (":6000"). The full stream path is
// [user[:passwd]@]addr[:port][/mntpnt[:str]]; the server uses only the port and ignores the rest.
// The path may hold at most 1023 characters and the port text at most 255; a longer one is
// refused.
//
// Failures are reported as a text written into msg, a buffer of at least 272 characters supplied
// by the caller (the callers pass 4096).
#ifndef STREAM_UDP_H
#define STREAM_UDP_H

#include <netinet/in.h>

// The UDP server record, allocated by openudpsvr and released by closeudpsvr.
struct udp_t
{
  int state;                // 2 from the moment the record is made (the only value stored)
  int type;                 // kind of endpoint: 0 server
  int port;                 // port number as read from the path (the low 16 bits are bound)
  char saddr[256];          // address text, NUL-terminated; empty for a server
  struct sockaddr_in addr;  // IPv4, the port in network byte order, INADDR_ANY
  int sock;                 // descriptor of the datagram socket
  // When the datagram last read arrived, in seconds since 1970 (CLOCK_REALTIME, the clock of the
  // wall-clock readings elsewhere): the kernel's receive timestamp, so a datagram that waited in
  // the socket keeps the time it came in; the clock read right after the receive when the kernel
  // gave none. 0 before the first datagram.
  double rcvtime;
  int rcvstamped;           // 1 when rcvtime is the kernel's timestamp, 0 when it is the clock reading
  struct sockaddr_in from;  // the sender of the datagram last read (all zero before the first)
};

// Opens a server on the port of path. Returns the new record, or null with one of these texts in
// msg: "port error: %s" (no number in the port text), "socket error (%d: %s)", "sockopt error:
// notimeo", "bind error (%d: %s): %d" (error number and its text, port), or a "... too long" text for an over-long
// path or port text; null without a text when memory runs out. A server whose buffer sizes could
// not be set is returned with "sockopt error: bufsiz" in msg.
udp_t* openudpsvr(const char* path, char* msg);

// Receives one datagram into buff, at most n bytes (the rest of a longer datagram is lost), its
// sender into from, and its arrival time into rcvtime and rcvstamped (the server asks the kernel for receive timestamps
// when it opens; nanoseconds, or microseconds where only those are offered). Returns its length (0
// for a datagram of length zero, which the caller may simply skip: the server stays as it is), or
// -1 after 2 seconds without a datagram, on a receive error and for n below 0 (rcvtime then
// unchanged); errno is then EINTR when a signal interrupted the wait (a stop request, or the
// process stopped and continued): the socket and the datagrams queued in it are as they were, and
// the caller may simply read again. msg is neither read nor written.
int readudpsvr(udp_t* udpsvr, unsigned char* buff, int n, char* msg);

// Closes the socket and releases the record; null is ignored.
void closeudpsvr(udp_t* udpsvr);

#endif  // STREAM_UDP_H
