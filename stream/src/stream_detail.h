// Module-local helpers of the stream library, for the library's own sources and its tests only
// (this folder is not exported to other packages).
#ifndef STREAM_DETAIL_H
#define STREAM_DETAIL_H

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "stream/serial.h"
#include "stream/tcp.h"
#include "stream/udp.h"

constexpr int STREAM_MSGSIZE = 272;    // room every msg buffer has: the longest text and its NUL
constexpr int STREAM_PATHSIZE = 1024;  // working copy of a stream path (at most 1023 characters)
constexpr int STREAM_TEXTSIZE = 256;   // each decoded part of a stream path (at most 255 characters)
constexpr int SERIAL_DEVSIZE = 128;    // device path of a serial path (at most 127 characters)
constexpr int SERIAL_FCTRSIZE = 64;    // flow-control word of a serial path (at most 63 characters)

// --- shared by the modules ---

// Copies the len characters at src and a NUL into dst, a buffer of size characters. When they do
// not fit nothing is written, msg (when not null) gets "<what> too long (more than <size - 1>
// characters)" and the result is 0; otherwise 1.
int copytext(char* dst, const char* src, size_t len, int size, const char* what, char* msg);

// --- UDP module ---

// Splits a stream path [user[:passwd]@]addr[:port][/mntpnt[:str]] into its parts. Each output is
// optional (null: not wanted) and, when given, has STREAM_TEXTSIZE characters. Returns 1; or 0
// when the path is longer than 1023 characters or a wanted part longer than 255, with a text in
// msg (when msg is not null) and every wanted output empty.
int decodeudppath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str,
                  char* msg);

// Makes the server record and its socket: 2-second receive and send time-outs, 32768-byte
// buffers, kernel receive timestamps (SO_TIMESTAMPNS, else SO_TIMESTAMP; neither is fatal),
// bound to every local address on the low 16 bits of port. Server form only (type 0, empty
// saddr). Null on failure, with a text in msg (none when memory runs out).
udp_t* genudp(int type, int port, const char* saddr, char* msg);

// The calling thread's error number of the last failed system call.
int errsock();

// --- TCP module ---

// decodeudppath's steps, for the TCP client.
int decodetcppath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt, char* str,
                  char* msg);

// Milliseconds from the raw monotonic clock (the wall clock when that cannot be read), modulo 2^32.
uint32_t tickget();

// Sets the socket's options: receive and send time-outs of the wait bound (fatal when they cannot
// be set: "sockopt error: notimeo", the socket is closed, 0), buffer sizes ("sockopt error:
// bufsiz") and TCP_NODELAY ("sockopt error: nodelay"), which go on. 1 when usable.
int setsock(int sock, char* msg);

// Makes the client's socket and resolves its address: state 1 and 1; or 0 with state -1 (socket
// or time-out options failed) or state 0 and the reconnect delay (address failed).
int gentcp(tcp_t* tcp, char* msg);

// Closes the socket, sets state 0, tcon to the given delay and tdis to now; null is ignored.
void discontcp(tcp_t* tcp, int tcon);

// Connects when the reconnect delay allows, waiting at most the wait bound: 1 connected (msg
// holds the address text), 0 not.
int consock(tcpcli_t* tcpcli, char* msg);

// One pass of the state machine before every read and write: 1 connected and usable, 0 not.
int waittcpcli(tcpcli_t* tcpcli, char* msg);

// For tests only: change the module's time constants for clients made (settoinact,
// setticonnect) or sockets created and connects started (settiwait) from then on. Each returns
// the value it replaces. Defaults: inactivity time-out 10000 ms, reconnect delay 10000 ms, wait
// bound of one connect, send or receive 5000 ms.
int settoinact(int ms);
int setticonnect(int ms);
int settiwait(int ms);

// --- serial module ---

// Splits a serial path into the device path (SERIAL_DEVSIZE characters) and its settings; the
// settings not given keep the values they hold on entry, fctr (SERIAL_FCTRSIZE characters) is
// made empty unless given, and parity is turned into upper case. Returns 1; or 0 when the device
// path or fctr is too long, with a text in msg (when msg is not null).
int decodeserialpath(const char* path, char* dev, int* brate, int* bsize, char* parity, int* stopb, char* fctr,
                     char* msg);

// The control flags for the framing asked for, from the device's current flags: the character
// size, parity, stop-bit and flow-control flags are cleared and set as asked, and the port
// receives without modem lines (CREAD, CLOCAL). Other flags stay as they are.
tcflag_t serialcflag(tcflag_t cflag, int bsize, char parity, int stopb, const char* fctr);

#endif  // STREAM_DETAIL_H
