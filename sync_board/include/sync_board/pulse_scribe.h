// pulse_scribe, the board sync datagram logger: every sync datagram of the board is echoed to
// standard output and kept in a raw log, and the stream is reported on "/device_status_ros_msg".
//
// echo_datagram and udpHandler run on the receive thread (sync_board/udp_listener.h) only.
#ifndef SYNC_BOARD_PULSE_SCRIBE_H
#define SYNC_BOARD_PULSE_SCRIBE_H

#include <common/time_util.h>
#include <netinet/in.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>

#include <string>

namespace pulse_scribe
{
// The node's parameters.
struct options_t
{
  int listen_port = 4001;  // UDP port of the sync datagrams
  std::string mcs_ip;      // the board's address: datagrams of other senders are refused; "" takes every sender's
  in_addr_t board_addr = htonl(INADDR_ANY);  // mcs_ip as read (INADDR_ANY for "")
};

// Reads the node's private parameters into *o. False when one was refused for its type (the node
// then ends with status 1).
bool read_options(const ros::NodeHandle& nh, options_t* o);

// The parameter lines printed once the run directory is known, work_dir first.
void print_options(const options_t& o, const std::string& work_dir);

// Everything after ros::init and read_options: the save-path call, the publisher and the receive
// thread until a stop. The exit status.
int run(ros::NodeHandle& nh, const options_t& o);

// Program state, set by run before the receive thread starts.
extern options_t opt;            // the parameters
extern std::string work_dir;     // run directory + "/log": the raw log's folder
extern ros::Publisher pub_stat;  // device_status_ros_msg on "/device_status_ros_msg", queue 1
extern epoch ep0;                // UTC time of the first datagram: names the raw log; zero before it

// The bytes of a datagram that are echoed: up to its length or its first NUL byte.
int echo_length(const unsigned char* data, int len);

// The receive thread's step before the handler: the datagram as text and a line feed.
void echo_datagram(const unsigned char* data, int len);

// The receive thread's handler: status 2 and the raw log.
void udpHandler(const unsigned char* data, int len);
}  // namespace pulse_scribe

#endif  // SYNC_BOARD_PULSE_SCRIBE_H
