// The camera's time synchronisation: the ring of the newest camera trigger records, the queue
// thread that fills it from this camera's message queue, the two matchers that find the record of
// a frame, and the stamping rule of a frame (matched GPS time, else whole 0.1 s steps from the last
// match, else the frame's own time).
//
// One CamSync per camera process. Two threads meet here: the queue thread (the only writer of the
// ring) and the camera's capture thread (matchers and stamping: the only writer of curr_image_seq,
// the last-match values and last_image_time). sync_info_mutex_lock guards the ring and its index
// only. Neither thread writes to a file: the log's lines go to the log writer's own thread. No ROS
// calls: the caller passes in the node name and the frame time; the clocks are injectable so that
// tests control them.
#ifndef LENS_DRIVER_CAM_SYNC_H
#define LENS_DRIVER_CAM_SYNC_H

#include <common/cam_sync_ros_msg.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/X_Define_Internal.h"
#include "lens_driver/log_writer.h"

namespace lens_driver
{
constexpr int SYNC_INFO_NUM = 20;  // slots of the trigger-record ring

class CamSync
{
 public:
  using Clock = std::function<double()>;

  // syssec: the computer's clock in seconds since 1970 (age rule, store line); gpssec: GPS seconds
  // (cam_sync_ros_msg_handler's line). Both default to common's clock.
  explicit CamSync(Clock syssec = timeget_syssec, Clock gpssec = timeget_gpssec);
  ~CamSync();  // stops the queue thread when it runs
  CamSync(const CamSync&) = delete;
  CamSync& operator=(const CamSync&) = delete;

  // Settings, written by the driver before the queue thread starts and the first frame comes.
  int camera_id_ = -1;          // the queue that the thread reads, 0 to 7
  int min_camera_delay_ = 20;   // ms, lower bound of a record's delay to its frame
  int max_camera_delay_ = 130;  // ms, upper bound
  // The driver's log: started on the log file by the driver (not at all without one); every line
  // below goes through it, and the file is flushed after every line.
  LogWriter log;

  // Frame count; advanced by the driver for every accepted frame (the first is 1) before stamping.
  int64_t curr_image_seq = 0;

  // The last match (0 until the first): written by the matchers only.
  int64_t last_sync_seq = 0;
  double last_sync_systime = 0.0;
  double last_sync_gpstime = 0.0;
  double last_sync_delay = 0.0;  // seconds
  double last_image_time = 0.0;  // frame time of the last matched frame

  // Stores one received record unless it is more than 0.5 s older than the clock (a record exactly
  // 0.5 s old, and one ahead of the clock, is stored; one whose systime is not a number is not),
  // and writes the store line into the log or, without one, on standard output. A record whose
  // gpstime no ROS time can hold (see sec_to_ros_time) is never stored: it is counted
  // (records_outside_ros_time) and the first one is said on standard output. True when stored.
  bool store_cam_sync_msg(const CAM_SYNC_MSG& rec);

  // The records dropped by store_cam_sync_msg because of their gpstime, since the construction or
  // clear_counts; clear_counts also lets the next such record be said again.
  uint64_t records_outside_ros_time() const { return outside_ros_time_.load(); }
  void clear_counts();

  // Match by sequence number n (closed delay window; the walk ends at a record more than 20 below
  // n, compared without overflow over the whole range of int64_t); the outputs are written only
  // on success.
  bool cam_time_sync_with_seq(int64_t n, double t, double* systime, double* gpstime, bool print);
  // Match by the delay alone (open window; a record more than 2000 ms before t ends the walk).
  bool cam_time_sync_with_systime(double t, double* systime, double* gpstime, bool print);

  // The stamping rule of a frame with sequence number curr_image_seq and frame time t (seconds):
  // returns the stamp in seconds and writes the "onFrameCB" line (with node_name) into the log. A
  // stamp that no ROS time can hold (an extrapolation past 2^32 s) gives way to t, as before any
  // match.
  double stamp_frame(const std::string& node_name, double t);

  // Callback for "/cam_sync_ros_msg": writes the message on standard output; with
  // feed_ring_from_ros_ set it also stores the record as a received one (same age rule and line).
  void cam_sync_ros_msg_handler(const common::cam_sync_ros_msg::ConstPtr& msg);
  bool feed_ring_from_ros_ = false;  // set by the driver when its trigger records come by the topic

  // The queue thread's body: receives this camera's records and stores them until the thread is
  // stopped. A failed receive is retried after a pause of one second (ended by a stop).
  void cam_sync_msg_que_handler();

  // Opens the queue of camera_id_ and starts the queue thread. When the queue is unusable (the id
  // outside 0 to 7, or the queue cannot be opened) the thread is not started, one line on standard
  // output says why, and false is returned: frames then take the fallback stamps.
  bool start_queue_thread();
  // Ends the queue thread (wakes its receive) and joins it; nothing when it does not run.
  void stop_queue_thread();

  // A copy of the ring and the index of its newest slot (-1 while empty).
  int ring(CAM_SYNC_MSG out[SYNC_INFO_NUM]);

 private:
  enum class Walk
  {
    kNext,  // pass the record over
    kTake,  // the record is the candidate
    kEnd,   // end the walk without a candidate
  };
  // Walks the ring under the lock from the newest record toward older ones, ending at an empty
  // slot or back at the newest; verdict (Walk(const CAM_SYNC_MSG&)) judges every other record.
  // True with the candidate in *cand.
  template <class Verdict>
  bool walk_ring(Verdict verdict, CAM_SYNC_MSG* cand);
  // A match: the outputs and the last-match values (delay_ms from the record's receipt to the frame).
  void take_match(const CAM_SYNC_MSG& cand, double delay_ms, double* systime, double* gpstime);
  // The line on standard output when print is set, and into the log when it runs.
  void say(bool print, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  Clock syssec_;
  Clock gpssec_;

  CAM_SYNC_MSG sync_info_buffer[SYNC_INFO_NUM];
  int cur_sync_info_index = -1;
  std::mutex sync_info_mutex_lock;

  std::thread thread_get_cam_sync_msg;
  std::atomic<unsigned char> que_running_{0};

  std::atomic<uint64_t> outside_ros_time_{0};
};
}  // namespace lens_driver

#endif  // LENS_DRIVER_CAM_SYNC_H
