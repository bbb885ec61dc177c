// pulse_scribe, the board sync datagram logger: every sync datagram of the board is echoed to
// standard output and kept in a raw log, and the stream is reported on "/device_status_ros_msg".
//
// echoDatagram and udpHandler run on the receive thread (sync_board/udp_listener.h) only.
#ifndef SYNC_BOARD_PULSE_SCRIBE_H
#define SYNC_BOARD_PULSE_SCRIBE_H

#include <common/time_util.h>
#include <ros/publisher.h>

#include <string>

// Program state, set by main before the receive thread starts.
extern int listen_port;          // UDP port of the sync datagrams
extern std::string work_dir;     // run directory + "/log": the raw log's folder
extern ros::Publisher pub_stat;  // device_status_ros_msg on "/device_status_ros_msg", queue 1
extern epoch ep0;                // UTC time of the first datagram: names the raw log; zero before it

// The bytes of a datagram that are echoed: up to its length or its first NUL byte.
int echo_length(const unsigned char* data, int len);

// The receive thread's step before the handler: the datagram as text and a line feed.
void echoDatagram(const unsigned char* data, int len);

// The receive thread's handler: status 2 and the raw log.
void udpHandler(const unsigned char* data, int len);

#endif  // SYNC_BOARD_PULSE_SCRIBE_H
