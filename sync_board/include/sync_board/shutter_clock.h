// shutter_clock, the camera trigger listener: every trigger datagram of the board becomes a
// trigger record {seq, systime, gpstime} in the message queues of cameras 0 to 3 and a
// cam_sync_ros_msg on "/cam_sync_ros_msg"; every datagram is kept in a raw log.
//
// udpHandler runs on the receive thread (sync_board/udp_listener.h) only.
#ifndef SYNC_BOARD_SHUTTER_CLOCK_H
#define SYNC_BOARD_SHUTTER_CLOCK_H

#include <common/X_Define_Internal.h>
#include <common/time_util.h>
#include <ros/publisher.h>

#include <string>

// Program state, set by main before the receive thread starts.
extern int listen_port;          // UDP port of the trigger datagrams
extern std::string work_dir;     // run directory + "/log": the raw log's folder
extern std::string topic_pub;    // "/cam_sync_ros_msg"
extern ros::Publisher pub_stat;  // device_status_ros_msg on "/device_status_ros_msg", queue 1
extern ros::Publisher pub_data;  // cam_sync_ros_msg on topic_pub, queue 1
extern epoch ep0;                // UTC time of the save-path answer: names the raw log

// The trigger record of a datagram received at systime (s since 1970). False when its time-tag
// header is not valid (*rec untouched).
bool cam_sync_record(const unsigned char* data, int len, double systime, CAM_SYNC_MSG* rec);

// The receive thread's handler: status 2, clock reading, raw log, record to the queues and to
// "/cam_sync_ros_msg".
void udpHandler(const unsigned char* data, int len);

#endif  // SYNC_BOARD_SHUTTER_CLOCK_H
