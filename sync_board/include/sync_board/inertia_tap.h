// inertia_tap, the IMU ingest node: its options, its program state, its two datagram handlers
// and their steps, and the node's run, all in namespace inertia_tap.
//
// Each handler counts the datagram (status 2 reports on every tenth), keeps a raw log of every
// datagram and a text log of every decoded sample in work_dir, parses the time-tag header and
// decodes the IMU frame behind it; imuHandler_stim300 publishes the sample as sensor_msgs/Imu on
// opt.topic_pub, imuHandler_i300 writes it into the node's IMU bag. Both run on the receive thread
// (sync_board/udp_listener.h) only; run touches their state again after the join.
#ifndef SYNC_BOARD_INERTIA_TAP_H
#define SYNC_BOARD_INERTIA_TAP_H

#include <common/log_file.h>
#include <common/time_util.h>
#include <netinet/in.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/time.h>
#include <rosbag/bag.h>
#include <sensor_msgs/Imu.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "board_wire/imu_datagram.h"
#include "sync_board/i300.h"
#include "sync_board/stim300.h"

constexpr int IMU_FILE_NAME_SIZE = LOG_FILE_NAME_SIZE;  // bytes of a file name buffer, NUL included
constexpr long IMU_COUNT_MAX = 9999;                    // imu_count runs 0 .. IMU_COUNT_MAX, then starts at 0 again
constexpr int IMU_REPORT_EVERY = 10;                    // status 2 is reported when imu_count is a multiple of this
// Receive buffer of the IMU server socket (bytes): bursts of 20 kHz while the receive thread
// publishes or waits for the ROS client library's locks.
constexpr int IMU_UDP_RCVBUF = 4 << 20;
// Bytes an IMU bag keeps free for its close (the index of its last chunk, its chunk and
// connection records, the stream's buffer): a bag is closed before it would have less.
constexpr uint64_t IMU_BAG_RESERVE = 256 * 1024;
// After a bag write failed, the time before a new bag is tried (a failing disk makes no bag a sample).
constexpr std::chrono::seconds IMU_BAG_RETRY_AFTER_FAILURE{60};

namespace inertia_tap
{
// The node's parameters.
struct options_t
{
  int imu_id = -1;                     // IMU index 0-2, id of the type-6 reports; -1 when not given
  int imu_type = -1;                   // 0 STIM300, 1 i300; -1 when not given
  int listen_port = 6000;              // UDP port of the receive thread
  std::string topic_pub = "/imu_raw";  // topic of the STIM300 samples and of the bag's messages
  std::string mcs_ip;  // the board's address: datagrams of other senders are refused; "" takes every sender's
  in_addr_t board_addr = htonl(INADDR_ANY);  // mcs_ip as read (INADDR_ANY for "")
};

// Reads the node's private parameters into *o; "" and "/xxx" for topic_pub mean "/imu_raw".
// False when one was refused for its type (the node then ends with status 1).
bool read_options(const ros::NodeHandle& nh, options_t* o);

// The parameter lines printed once the run directory is known, work_dir first.
void print_options(const options_t& o, const std::string& work_dir);

// Everything after ros::init and read_options: the save-path call, the checks, the publishers,
// the receive thread until a stop, then the bag's close. The exit status.
int run(ros::NodeHandle& nh, const options_t& o);

// Program state (set once before the receive thread starts, or kept by the receive thread).
extern options_t opt;            // the parameters
extern std::string work_dir;     // run directory + "/imu": the folder of every file
extern ros::Publisher pub_stat;  // device_status_ros_msg on "/device_status_ros_msg", queue 1
extern ros::Publisher pub_data;  // sensor_msgs/Imu on opt.topic_pub, queue 1
extern epoch ep0;                // UTC time of the first datagram (names every file); zero before it
extern long imu_count;           // datagrams counted, 0 .. IMU_COUNT_MAX
extern rosbag::Bag imuBag;       // the i300 IMU bag
extern bool write_status;        // imuBag is open

// The receive thread's handlers, one per imu_type. The lines of a dropped datagram (invalid len,
// decode time failed, decode failed, outside the ROS time range) are printed at most once a second
// per kind, the first at once and exactly as ever; a later one says how many were not printed
// before it (" (N more like it not printed)").
void imuHandler_stim300(const unsigned char* data, int len);
void imuHandler_i300(const unsigned char* data, int len);

// The node's end, after the receive thread: for each kind of line with occurrences not printed
// since its last printed line, "<line's fixed start>: N more like it not printed".
void finish_lines();

// Steps of the handlers, pure or on the state above.

// Counts one datagram: imu_count + 1, back to 0 past IMU_COUNT_MAX. True when the status 2
// reports are due (imu_count a multiple of IMU_REPORT_EVERY).
bool imu_count_step();

// The text log line " %09ld %04d %07d %06d %13.10lf x6 %X\n" of a sample. The length written,
// or 0 (buf empty) when it does not fit size bytes.
int format_imu_line(char* buf, size_t size, const raw_stim300_t& r);
int format_imu_line(char* buf, size_t size, const raw_hw_i300_t& r);

// The sample message: stamp, frame id "imu", the angle increments in angular_velocity and the
// velocity increments in linear_acceleration; everything else 0.
sensor_msgs::Imu make_imu_msg(const raw_stim300_t& r, const ros::Time& stamp);
sensor_msgs::Imu make_imu_msg(const raw_hw_i300_t& r, const ros::Time& stamp);

// i300 delivery. Without an open bag: opens imuBag as "<work_dir>/imu_<ep0 time>.bag", or that
// name with a counter "_2", "_3", ... when another bag holds it (the name is created exclusively
// first, open_new_log), then writes this sample into it as below; a failed open is reported on
// its first occurrence and tried again with the next sample. With an open bag: writes the
// message on opt.topic_pub at its stamp; a sample the bag refuses (a stamp of 0) is dropped and
// reported on its first occurrence.
// A bag with less than IMU_BAG_RESERVE bytes left for it (imu_bag_has_room) is closed before the
// sample, while its index still fits, so that all it holds stays readable; samples are then in
// no bag until there is room again (for a bag as big as the one closed, and twice the reserve on
// the disk), when a new bag opens (with a counter) and says how many samples are in none. A
// write that fails all the same (an I/O error) drops the sample, is reported on its first
// occurrence and closes the bag in the same way; no new bag is tried for
// IMU_BAG_RETRY_AFTER_FAILURE then.
void imu_bag_deliver(const sensor_msgs::Imu& msg);

// True when the folder dir has free_needed bytes free and a bag of bag_size bytes may grow by
// IMU_BAG_RESERVE under the process's file-size limit (RLIMIT_FSIZE).
bool imu_bag_has_room(const std::string& dir, uint64_t bag_size, uint64_t free_needed);

// Closes imuBag when it is open (write_status), once: write_status is false afterwards. A close
// that fails is reported and the unclosed bag put out of the way, so that no bag error escapes
// at exit. False when the close failed.
bool imu_bag_close();
}  // namespace inertia_tap

#endif  // SYNC_BOARD_INERTIA_TAP_H
