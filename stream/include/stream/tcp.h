// TCP client stream: connects to the board's command port and moves bytes with blocking sends
// and receives.
//
// A client is made from a path addr:port (the full stream path syntax of udp.h is accepted; only
// the address and the port are used) and makes its socket and connection only when it is first
// read or written. It keeps a small state machine with a reconnect delay (10 s after a
// disconnection) and an inactivity time-out (10 s). Every blocking step (connect, send, receive)
// gives up after 5 seconds. The path may hold at most 1023 characters and the address and port
// texts at most 255 each; a longer one is refused.
//
// Failures are reported as a text written into msg, a buffer of at least 272 characters supplied
// by the caller (the callers pass 4096), together with a result of 0 or null. After a connection
// is made msg holds the address text, so a later failure that writes no text leaves it there.
#ifndef STREAM_TCP_H
#define STREAM_TCP_H

#include <netinet/in.h>

#include <cstdint>

// The connection record.
struct tcp_t
{
  int state;                // -1 error (final), 0 closed, 1 socket made and address resolved, 2 connected
  char saddr[256];          // address text from the path (host name or dotted IPv4), NUL-terminated
  int port;                 // port number from the path (the low 16 bits are used)
  struct sockaddr_in addr;  // family IPv4, the port in network byte order, the resolved address
  int sock;                 // socket descriptor; open exactly while state is 1 or 2
  int tcon;                 // reconnect delay (ms): 0 at once, > 0 this long after tdis, < 0 never
  uint32_t tact;            // tick (ms) of the last activity: socket made, connected, bytes moved
  uint32_t tdis;            // tick (ms) of the last disconnection or address failure
};

// The client record, allocated by opentcpcli and released by closetcpcli.
struct tcpcli_t
{
  tcp_t svr;    // the connection
  int toinact;  // inactivity time-out (ms); 0 or less: none
  int tirecon;  // reconnect delay (ms) set after a disconnection
};

// Makes a client for path without connecting. Returns it, or null with "port error: %s" (no
// number in the port text) or a "... too long" text in msg; null without a text when memory runs
// out.
tcpcli_t* opentcpcli(const char* path, char* msg);

// Sends n bytes from buff with one send, connecting first when needed. Returns the bytes sent
// (more than 0), or 0 on failure with a text in msg: "address error (%s)", "connect error (%d)"
// (110 when the connect ran out of time), "socket error (%d)", "sockopt error: notimeo",
// "timeout" (inactivity, or the send ran out of time), "send error (%d)", "disconnected"; or
// without a text within the reconnect delay or after a final error.
int writetcpcli(tcpcli_t* tcpcli, const unsigned char* buff, int n, char* msg);

// Receives at most n bytes into buff with one receive, connecting first when needed. Returns the
// bytes received (more than 0), or 0: on failure with the texts of writetcpcli ("recv error (%d)"
// for the receive, "timeout" when it ran out of time), or without a text when the peer has
// closed the connection (the client stays connected and msg keeps what it held).
int readtcpcli(tcpcli_t* tcpcli, unsigned char* buff, int n, char* msg);

// Closes the socket when one is open and releases the client; null is ignored.
void closetcpcli(tcpcli_t* tcpcli);

#endif  // STREAM_TCP_H
