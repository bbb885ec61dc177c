// shutter_clock, the camera trigger listener: every trigger datagram of the board becomes a
// trigger record {seq, systime, gpstime} in the message queues of cameras 0 to 3 and a
// cam_sync_ros_msg on "/cam_sync_ros_msg"; every datagram is kept in a raw log.
//
// systime is when the datagram arrived (the kernel's receive timestamp), and the raw log is
// written by a thread of its own after the record has gone out: a slow or stalled disk neither
// delays a record nor moves its time.
//
// udpHandler runs on the receive thread (sync_board/udp_listener.h) only.
#ifndef SYNC_BOARD_SHUTTER_CLOCK_H
#define SYNC_BOARD_SHUTTER_CLOCK_H

#include <common/X_Define_Internal.h>
#include <common/time_util.h>
#include <netinet/in.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>

#include <string>

namespace shutter_clock
{
// The node's parameters.
struct options_t
{
  int listen_port = 6000;                       // UDP port of the trigger datagrams
  std::string topic_pub = "/cam_sync_ros_msg";  // fixed, not a parameter
  std::string mcs_ip;  // the board's address: datagrams of other senders are refused; "" takes every sender's
  in_addr_t board_addr = htonl(INADDR_ANY);  // mcs_ip as read (INADDR_ANY for "")
};

// Reads the node's private parameters into *o. False when one was refused for its type (the node
// then ends with status 1).
bool read_options(const ros::NodeHandle& nh, options_t* o);

// The parameter lines printed once the run directory is known, work_dir first.
void print_options(const options_t& o, const std::string& work_dir);

// Everything after ros::init and read_options: the save-path call, the publishers, the queues and
// the receive thread until a stop. The exit status.
int run(ros::NodeHandle& nh, const options_t& o);

// Program state, set by run before the receive thread starts.
extern options_t opt;            // the parameters
extern std::string work_dir;     // run directory + "/log": the raw log's folder
extern ros::Publisher pub_stat;  // device_status_ros_msg on "/device_status_ros_msg", queue 1
extern ros::Publisher pub_data;  // cam_sync_ros_msg on opt.topic_pub, queue 1
extern epoch ep0;                // UTC time of the save-path answer: names the raw log

// The trigger record of a datagram received at systime (s since 1970). False when its time-tag
// header is not valid (*rec untouched).
bool cam_sync_record(const unsigned char* data, int len, double systime, CAM_SYNC_MSG* rec);

// The receive thread's handler: status 2, then the record with the datagram's arrival time to the
// queues and to "/cam_sync_ros_msg" (or, for a bad header, " imuHandler decode time failed", at
// most once a second with a count of those not printed), then the datagram to the raw log's queue.
void udpHandler(const unsigned char* data, int len);
}  // namespace shutter_clock

#endif  // SYNC_BOARD_SHUTTER_CLOCK_H
