// The receive thread of the board's UDP listeners (inertia_tap, shutter_clock, pulse_scribe).
//
// thread_udprcv opens a UDP server on the record's path, announces the program's devices as
// started (status 1) right after the first attempt to open and then once a second until the
// first datagram arrives (also while the open keeps failing), and again in the same way from
// every reopen after two seconds of silence that followed data, hands every datagram to the
// program's per-datagram step and handler, and closes and reopens the server after every receive
// failure and every two seconds of silence, until the program's run flag is cleared. An empty
// datagram is no data: it reaches neither step nor handler, does not stop the announcements and
// does not reopen the server (the datagrams queued behind it are kept).
//
// Announcing until the data flows makes the start independent of the order in which the nodes
// come up: boardlink starts a stream only after its listener's status 1, and the status topic
// keeps nothing for a subscriber that joins late; and a stream that ran before boardlink's
// initial board stop (the recorder's board start can come first) is announced anew once it has
// fallen silent, so boardlink starts it again. The handlers report status 2 while data flows.
//
// The run flag is run_flag of common/run_flag.h: the thread reads it with read_run_flag() after
// every datagram, after every close and before every open. Every pause ends at a stop: the wait
// between two sets of announcements is a wait for a datagram that a stop ends at once
// (wait_while_running), the pause after a failed open is sleep_while_running; a receive once the
// data flows waits at most two seconds. The program's SIGINT/SIGTERM handler is the runtime's
// stop_run (installed by init_node before ros::init), which clears the flag without the lock.
//
// Reusing it in a listener program:
//
//   if (listener_work_dir("camera", "cam_sync", "log", &work_dir) <= 0) { ... }  // the run dir
//   thread_udpsvr_arg arg;                                  // lives until the join
//   snprintf(arg.path, sizeof(arg.path), ":%d", listen_port);
//   arg.handler = udpHandler;                               // void(const unsigned char*, int)
//   arg.pub_stat = pub_stat;                                // publisher of device_status_ros_msg
//   arg.devices = {{DEV_TYPE_CAM_UDP, 0}};                  // announced in this order
//   arg.before_handler = echo_datagram;                      // optional per-datagram step
//   arg.rcvbuf = 4 << 20;                                   // optional: room for bursts
//   if (!run_udprcv_thread(&arg)) { ... }                   // runs the thread and joins it
//
// A server's socket buffer holds the datagrams that come while the thread is busy elsewhere (a
// handler held up by a lock or by the scheduler); the UDP server asks for 32768 bytes, about 70
// small datagrams on Linux, and rcvbuf asks for more.
//
// The time a datagram arrived is the kernel's receive timestamp (the UDP server's rcvtime), not
// the moment the thread got round to reading it: a handler asks for it with
// udp_datagram_arrival(), so the handler's signature (data, length) stays as it is.
//
// The datagram's bytes are the thread's 4096-byte receive buffer: valid during the call only, a
// longer datagram is cut to its first 4096 bytes (so the step, the handler and the logs they write
// never see more). The step and the handler run on the receive thread, one
// datagram at a time, so what they keep between calls needs no lock of its own while it runs.
#ifndef SYNC_BOARD_UDP_LISTENER_H
#define SYNC_BOARD_UDP_LISTENER_H

#include <common/log_file.h>
#include <netinet/in.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>

#include <functional>
#include <string>
#include <vector>

constexpr int UDP_RCV_BUFF_SIZE = 4096;        // bytes of the receive buffer (the longest datagram handed on)
constexpr int UDP_SVR_PATH_SIZE = 1024;        // bytes of the server path, NUL included
constexpr int UDP_OPEN_RETRY_PAUSE_MS = 1000;  // pause after a failed open before the next attempt

// A device the thread announces as started ({type, id, status 1} on "/device_status_ros_msg").
struct udp_device_t
{
  int type;  // device type of device_status_ros_msg (common/device_status.h)
  int id;    // device id
};

// The argument of a receive thread: filled by the program before the thread starts, read
// by the thread only, destroyed after the join.
struct thread_udpsvr_arg
{
  thread_udpsvr_arg();  // path empty, handler and step empty, no publisher, no devices, rcvbuf 0, any sender
  ~thread_udpsvr_arg();

  char path[UDP_SVR_PATH_SIZE];  // UDP server path, ":<port>" (":%d" of the port), NUL-terminated
  std::function<void(const unsigned char* data, int length)> handler;  // called with every datagram; may be empty
  // The program's variation points:
  std::function<void(const unsigned char* data, int length)> before_handler;  // per-datagram step before handler
  ros::Publisher pub_stat;            // publisher of the announcements; not advertised: none are made
  std::vector<udp_device_t> devices;  // devices announced, in publishing order
  int rcvbuf;                         // receive buffer asked for each server socket (bytes, the kernel caps it at
                                      // net.core.rmem_max); 0 keeps the UDP server's own 32768
  // The board's address (network byte order): a datagram from any other sender is refused, counted
  // and said (a throttled line, the count at the end), never handed to the step or the handler.
  // INADDR_ANY (0, the default) takes every sender's.
  in_addr_t board_addr;
};

// The board address parameter of a listener (mcs_ip, read by the program as a string): "" takes
// every sender's datagrams, anything else must be a dotted IPv4 address. True with *addr set
// (INADDR_ANY for ""); false otherwise, after "<node> error, parameter <node>/mcs_ip must be the
// board's IPv4 address (a.b.c.d) or empty, but it is "<text>"" on standard error.
bool board_addr_param(const ros::NodeHandle& nh, const std::string& text, in_addr_t* addr);

// The parameter line of mcs_ip ("mcs_ip      = <address>") among a listener's, when it is set.
void print_board_addr(const std::string& mcs_ip);

// The thread function; arg points to a thread_udpsvr_arg. Always returns null.
void* thread_udprcv(void* arg);

// Called from a step or a handler on the receive thread: when the datagram in hand arrived, in
// seconds since 1970 on the clock of timeget_syssec (CLOCK_REALTIME). That is the kernel's
// receive timestamp, so a datagram that waited in the socket while the thread was busy keeps the
// time it came in; the clock read right after the receive when the kernel gave none. Anywhere
// else (another thread, outside a call): the clock now.
double udp_datagram_arrival();

// Runs thread_udprcv on arg and waits for it to end: 1 then; 0, after printing
// " thread create error", when the thread cannot be started.
int run_udprcv_thread(thread_udpsvr_arg* arg);

// The start of every listener program before its receive thread (its main has put the stop
// handling in place with init_node, before ros::init): asks the device manager for the run
// directory as requester (get_save_path). 1 with *work_dir = the answered directory, "/" and
// folder; 0 when a stop ended the wait or the call (the program ends with status 0); -1 after the
// rosconsole error "<what> get save path failed !!!" when the call failed otherwise (the program
// ends with status 1).
int listener_work_dir(const char* requester, const char* what, const char* folder, std::string* work_dir);

// The reporter of a listener's raw log (common/log_file.h): prints "<who> fileName = <name>" before
// every attempt to open it and, once, "<who> raw log not written: its name in <folder> is longer
// than 255 characters", where <who> is "" or, with node_name, " " and the node's name.
RawLog::Reporter raw_log_reporter(bool node_name);

#endif  // SYNC_BOARD_UDP_LISTENER_H
