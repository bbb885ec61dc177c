// The bag recorder: receives camera images, LiDAR clouds and IMU samples and writes them into
// pairs of bags (a camera bag and a LiDAR bag, with an IMU bag beside them), each pair covering
// 60 s of message time.
//
// Threads: each subscription's callbacks run on a queue and a thread of its own, so that one
// camera's copy never waits for another's; record() runs init and the
// record loop on a thread of its own; stop() (any thread) ends the loop and every wait of init at
// once; serveWaiting() and finish() run after the record thread has ended: the messages still
// waiting for their callback are queued, then everything still held is written before the final
// close.
//
// Images and clouds are kept as they arrived (RawMessage: the serialised bytes, the header's stamp
// and frame id read out of them) and written into the bags as they are; only a camera window's
// re-stamp changes a frame's stamp, as it is written.
#ifndef LEDGERKEEP_LEDGER_KEEP_H
#define LEDGERKEEP_LEDGER_KEEP_H

#include <ros/node_handle.h>
#include <ros/spinner.h>
#include <ros/time.h>
#include <rosbag/bag.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/PointCloud2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledgerkeep/options.h"
#include "ledgerkeep/raw_message.h"

// The shared directory function, as the recorder holds it.
class FileSystemHelper
{
 public:
  // createDirectoryIfNotExists of common/file_util.h.
  static int createDirectoryIfNotExists(const char* path);
};

namespace ledgerkeep
{
constexpr double kLowestStamp = 1.3e9;   // messages stamped earlier are discarded (s)
constexpr double kHighestStamp = 1.6e9;  // messages stamped later are discarded (s)
constexpr double kPairLength = 60.0;     // a message belongs to the open pair up to its start + this (s)
// Disk space kept free for closing the open pair (its bags' indexes, bytes): a write that would
// leave less closes the pair first; a new pair opens once twice this is free.
constexpr uint64_t kBagReserve = 8ull << 20;
constexpr size_t kWindowLength = 5;     // a camera window is written from when it holds this many frames
constexpr double kCloseSpacing = 0.02;  // the newest two frames of a full window closer than this are re-stamped (s)
constexpr int kCameras = 4;
// The IMU samples are never dropped while an image or a cloud could be: when the queues are over the
// budget and none of those is queued (the images wait in a write held up by the disk, or for their
// callback), the IMU queue may still grow by this much before its oldest samples go (bytes: about 8
// minutes of a 70 KB/s IMU stream).
constexpr uint64_t kImuReserve = 32ull << 20;
// The recorder ends a bag's chunk once the chunk's record times span this much (s). "rosbag reindex"
// recovers every ended chunk of a bag whose recorder was killed; the open chunk is lost with it.
constexpr double kChunkSpan = 0.5;
constexpr int kNameTries = 1000;  // names tried for a pair: the usual one, then "_2" .. "_1000"
// Subscriptions, each served by a callback queue and a thread of its own: the four cameras, the
// LiDAR, the IMU.
constexpr int kTopics = kCameras + 2;

// A frame in a camera window and the stamp it is written under (its header's, or the window's
// re-stamp).
struct WindowFrame
{
  RawMessageConstPtr msg;
  ros::Time stamp;
};

// The camera (0-3) of a frame id "cam00" to "cam03" (exact, case-sensitive), else -1.
int camera_of(const std::string& frame_id);

// The bag topic of camera cam (0-3): "/cam00/image_raw" ...
std::string camera_topic(int cam);

// True when a stamp of s seconds is recorded at all (1.3e9 to 1.6e9 s, both included).
bool stamp_accepted(double s);

// Evens out a full window (kWindowLength frames, oldest first): when the newest frame arrived
// stamped less than kCloseSpacing after the one before it (or earlier), the frames after the oldest
// get the oldest's stamp + 0.1, 0.2, 0.3 and 0.4 s. True when it re-stamped. The spacing is that of
// the stamps the two frames arrived with (their headers'), never of a re-stamp: a disturbance moves
// only the frames in the window at that moment, and every frame that arrives normally spaced after
// it keeps its own stamp.
bool restamp_window(std::deque<WindowFrame>* window);

// The line that says how the board command went wrong: command could not be started (spawn_error,
// an error number), or ended by itself with wait_status (as waitpid gives it) other than 0; empty
// when it succeeded or was ended by the recorder's stop (wait_status -1).
std::string board_command_trouble(const std::string& command, int spawn_error, int wait_status);

// Creates the files of a pair, one in each folder (each ending in '/'), all with the same name and
// never over an existing file: "<stem>.bag" when it is free in every folder, else "<stem>_2.bag",
// "<stem>_3.bag", ... (kNameTries names). Each file is created exclusively (O_CREAT | O_EXCL), so
// two processes never take the same one; a name taken in one folder is given up in the others
// again. True with the name in *file; false with the path that failed in *path and the reason in
// *why, and no file of the attempt left.
bool create_pair_files(const std::vector<std::string>& folders, const std::string& stem, std::string* file,
                       std::string* path, std::string* why);

// The record times of the records written into a bag since the recorder last ended one of its
// chunks itself.
class ChunkSpan
{
 public:
  // A record of time t (s) is written next: true when it is to end the chunk (the chunk's record
  // times, t included, span kChunkSpan or more); the span then starts again with the next record.
  bool add(double t);
  void clear() { empty_ = true; }

 private:
  bool empty_ = true;
  double low_ = 0, high_ = 0;
};

// Counts dropped messages under a label (a topic) and says so at most once per interval per label.
class DropReport
{
 public:
  explicit DropReport(double interval_s = 5.0) : interval_s_(interval_s) {}
  // Counts one more under label; returns the warning to log now ("" when one was logged for this
  // label less than the interval ago): "<n> <what> so far; the last <detail>".
  std::string count(const std::string& label, const std::string& what, const std::string& detail);
  // The totals per label, for the closing summary.
  const std::map<std::string, uint64_t>& totals() const { return totals_; }

 private:
  double interval_s_;
  std::map<std::string, uint64_t> totals_;
  std::map<std::string, std::chrono::steady_clock::time_point> said_;
};
}  // namespace ledgerkeep

class ledgerKeep
{
 public:
  explicit ledgerKeep(const ledgerkeep::options_t& opt = ledgerkeep::options_t());
  ~ledgerKeep();
  ledgerKeep(const ledgerKeep&) = delete;
  ledgerKeep& operator=(const ledgerKeep&) = delete;

  // The record thread: init, then the record loop until stop() or a ROS shutdown.
  void record(ros::NodeHandle& n);
  // Closes the three bags of the open pair (each completed with its index) and clears the pair's
  // flags; a pair that is not open only has its flags cleared.
  void closeBag();
  // Ends the record loop and the waits of init at once. Any thread.
  void stop();
  // After the record thread has ended: stops the threads serving the subscriptions and hands the
  // messages still waiting for their callback to the queues (they reached the recorder before the
  // stop).
  void serveWaiting();
  // After serveWaiting(): writes every message still queued and every frame still
  // in a camera window (messages past the open pair's end into one more pair), then closes the
  // pair and prints what was dropped, if anything.
  void finish();

 protected:
  int32_t m_count;
  double m_alignTime;
  bool m_isOpenBag;
  bool m_isCamWrite;
  bool m_isLidWrite;
  std::string m_dataPath;
  std::string m_camPath;
  std::string m_imuPath;
  std::string m_lidarPath;
  std::map<std::string, ros::Subscriber> m_subscribers;
  rosbag::Bag m_cameraBag;
  rosbag::Bag m_lidarBag;
  ros::Time m_startTime;
  std::mutex m_dataMutex;
  std::deque<sensor_msgs::ImuConstPtr> m_imuQueue;
  std::deque<ledgerkeep::RawMessageConstPtr> m_imageQueue;
  std::deque<ledgerkeep::RawMessageConstPtr> m_lidarQueue;
  std::deque<ledgerkeep::WindowFrame> imageQueue_00;
  std::deque<ledgerkeep::WindowFrame> imageQueue_01;
  std::deque<ledgerkeep::WindowFrame> imageQueue_02;
  std::deque<ledgerkeep::WindowFrame> imageQueue_03;

  void init(ros::NodeHandle& n);
  std::string time2str(ros::Time t);
  // Opens the next pair when an image or a cloud is queued. False when none is, or when a bag
  // cannot be opened (then a new pair is tried after m_retryAfter).
  bool openBag();
  // One pass: takes the images, clouds and IMU samples of the open pair out of the queues (under
  // m_dataMutex) and writes them (outside it): the IMU samples first, then the clouds, then the
  // images through their camera windows, so that a disk that fills up again with an image backlog
  // never holds back the small streams.
  void writeBag();
  // The start stamp a pair opened now would get; ros::Time(1, 0) when no image or cloud is queued.
  ros::Time getStartTime();
  void imuCallback(const sensor_msgs::ImuConstPtr& msg);
  void imageCallback(const ledgerkeep::RawMessageConstPtr& msg);
  void lidarCallback(const ledgerkeep::RawMessageConstPtr& msg);

  // The earlier front stamp of the image and LiDAR queues (with also_imu, of the IMU queue when
  // both are empty), after discarding (and counting) the front messages that are never written.
  // False when they are empty: an empty queue is never taken for a stamp.
  bool frontStartTime(ros::Time* start, bool also_imu = false);
  // frontStartTime under m_dataMutex, the discarded messages put into discarded as (label, reason).
  bool writableFrontStartTime(ros::Time* start, bool also_imu,
                              std::vector<std::pair<std::string, std::string>>* discarded);
  // Under m_dataMutex: moves the front messages that are never written (stamp or frame id) out of
  // queue, into discarded as (label, reason).
  template <class M>
  void discardUnwritableFronts(std::deque<M>* queue, size_t* held,
                               std::vector<std::pair<std::string, std::string>>* discarded);
  // Counts the discarded messages (label, reason) and says so at most once per 5 s per label.
  void reportDiscards(const std::vector<std::pair<std::string, std::string>>& discarded);
  // Opens the camera, LiDAR and IMU bags of a pair starting at start, in files of a name of its own
  // (create_pair_files).
  bool openPair(const ros::Time& start);
  // The silent-stream rule: with one stream past the pair's end, the other counts as at the end
  // when nothing of it is queued and nothing of it arrived for m_silentAfter.
  void applySilentRule();
  std::deque<ledgerkeep::WindowFrame>& window(int cam);
  // Writes the oldest frame of every window holding kWindowLength frames or more (all frames
  // with all_frames). False after a failed write.
  bool flushWindows(bool all_frames);
  // A bag write failed: says so once per kind, closes the pair, and tries a new one later.
  void writeFailed(const std::string& bag, const std::exception& e);
  // True when bag may take bytes more and still keep kBagReserve for its close (disk and file-size limit).
  bool roomFor(const rosbag::Bag& bag, uint64_t bytes) const;
  // The disk is nearly full: says so once, closes the pair while its indexes fit, tries a new one later.
  void noRoom();
  // A pair failed to open or was closed at a failure: no new pair is tried for m_retryAfter.
  void retryLater();
  // Says text once per failure kind until a pair opens again.
  void reportFailure(const std::string& kind, const std::string& text);
  // Counts a message taken out of the queues and adjusts the queued bytes (under m_dataMutex).
  template <class M>
  void takeOut(const M& msg);
  // Writes msg into bag (its chunks followed by span) as a record of time t; the record ends the
  // bag's chunk when span says so, and the chunk is then flushed to the file whole.
  template <class M>
  void writeRecord(rosbag::Bag* bag, ledgerkeep::ChunkSpan* span, const std::string& topic, const ros::Time& t,
                   const M& msg);
  // Writes msgs[*done..] into bag under topic, letting each go once written; on a failed write it
  // closes the pair (writeFailed, kind names the bag; noRoom when the disk is nearly full) and
  // returns false with *done at that message.
  template <class M>
  bool writeEach(rosbag::Bag* bag, ledgerkeep::ChunkSpan* span, const char* topic, const char* kind,
                 std::vector<M>* msgs, size_t* done);
  // Under m_dataMutex: msgs[done..], not written, go back to the front of queue in their order.
  template <class M>
  void putBack(std::deque<M>* queue, const std::vector<M>& msgs, size_t done);
  // Under m_dataMutex: moves every queued message stamped up to end out of queue, into out (to be
  // written) or, when it is never written (stamp or frame id), into discarded as (label, reason).
  // Messages past end stay queued in their order at the front, *held of them, and never hold back
  // the ones behind them. True when one is past end (the stream has passed the pair's end).
  template <class M>
  bool takeUntil(std::deque<M>* queue, size_t* held, double end, std::vector<M>* out,
                 std::vector<std::pair<std::string, std::string>>* discarded);
  // A message taken out for writing is in its bag: its bytes leave the budget and the message is
  // let go. (An image stays in the budget in its camera window, until the window writes it.)
  template <class M>
  void written(M* msg);
  // Under m_dataMutex: drops the front message of queue (one of its *held, if any) and returns
  // its label.
  template <class M>
  std::string dropFront(std::deque<M>* queue, size_t* held);
  // Keeps the queues, the messages being written (camera windows included) and the messages still
  // waiting for their callback within the budget: drops the oldest images, then clouds, then, only
  // once the IMU queue holds more than kImuReserve, IMU samples (under m_dataMutex), counted per
  // topic (images per camera). Returns the warnings to log.
  std::vector<std::string> trimToBudget();
  // A message arrived: queued under m_dataMutex (its bytes counted, the budget kept), then the record
  // loop woken and the budget's warnings, if any, logged outside the lock.
  template <class M>
  void arrived(std::deque<M>* queue, const M& msg, std::chrono::steady_clock::time_point* last, bool* seen,
               ros::Time* newest);
  // Under m_dataMutex: why the queues are over the budget, for its warnings. An open pair that one
  // stream has passed while the other holds it open (its newest stamp still inside the pair) keeps
  // the passed stream's messages queued however idle the disk is: that is said, with the newest
  // stamps of both streams and how far apart they are. Otherwise the disk does not keep up, or no
  // bag can be opened.
  std::string budgetCause() const;
  // One pass of the record loop: opens a pair when none is open and the retry pace allows it, writes
  // what the open pair takes (writeBag) and closes the pair once both streams have passed its end
  // (the silent-stream rule counted). True when it closed the pair: the next pass follows at once.
  // Else the loop waits for the next arrival, or until *until when that is to come sooner (the
  // silence looked at again in 500 ms while one stream has passed the end, the retry pace); *until
  // is left alone when neither applies.
  bool recordStep(std::chrono::steady_clock::time_point* until);
  // Waits until a message arrives after arrivals seen, stop(), or until.
  void waitForArrivals(uint64_t seen, std::chrono::steady_clock::time_point until);
  bool running(const ros::NodeHandle& n) const;
  // Messages in the three queues.
  size_t queuedMessages();

  ledgerkeep::options_t m_opt;
  rosbag::Bag m_imuBag;                                           // IMU bag of the open pair, in m_imuPath
  ledgerkeep::ChunkSpan m_cameraChunk, m_lidarChunk, m_imuChunk;  // the open chunks of the pair's bags
  std::atomic<bool> m_stop{false};                                // stop() was called
  std::condition_variable m_dataCond;                             // signalled by the callbacks and by stop()
  uint64_t m_arrivals = 0;                                        // messages received so far (m_dataMutex)
  uint64_t m_queuedBytes = 0;               // serialised bytes held by the three queues (m_dataMutex)
  std::atomic<uint64_t> m_writingBytes{0};  // bytes taken out of the queues (windows too), not yet in a bag
  uint64_t m_budgetBytes;                   // most bytes the queues and the writes under way may hold
  std::chrono::steady_clock::time_point m_lastImage, m_lastCloud;  // last arrivals (m_dataMutex)
  bool m_imageSeen = false, m_cloudSeen = false;                   // any arrived (m_dataMutex)
  ros::Time m_newestImage, m_newestCloud;                          // newest stamps of writable arrivals (m_dataMutex)
  ledgerkeep::DropReport m_budgetDrops;                            // dropped for the budget (m_dataMutex)
  ledgerkeep::DropReport m_discards;                               // discarded for stamp or frame id (record thread)
  std::chrono::duration<double> m_silentAfter{3.0};                // a stream without arrivals this long is silent
  std::chrono::duration<double> m_retryAfter{2.0};                 // pace of new pairs after a failed open or write
  uint64_t m_bagReserve = ledgerkeep::kBagReserve;                 // room kept for closing the open pair (bytes)
  std::chrono::steady_clock::time_point m_retryAt;                 // no pair is opened before this
  std::set<std::string> m_failuresSaid;  // failure kinds reported since the last successful open
  bool m_failed = false;                 // a bag open or write failed since the last successful open
  // Messages at the front of each queue past the open pair's end, already looked at (m_dataMutex).
  size_t m_heldImages = 0, m_heldClouds = 0, m_heldSamples = 0;
  // The subscriptions' callbacks (one queue per subscription), with what waits in them.
  std::array<ledgerkeep::CountingQueue, ledgerkeep::kTopics> m_callbacks;
  std::vector<std::unique_ptr<ros::AsyncSpinner>> m_spinners;  // one per queue, once init has subscribed
  // Bytes of the messages waiting in m_callbacks.
  uint64_t waitingBytes() const;
};

namespace ledgerkeep
{
// The node's run once record_thread runs keeper->record: serves the callbacks of the global
// callback queue until a stop (the run flag cleared) or a ROS shutdown, then serves what is still
// in that queue, stops keeper, joins record_thread (when it runs), hands on the messages still
// waiting for their callback (keeper->serveWaiting(): they reached the node before the stop) and
// writes what is left (keeper->finish()).
void spin_until_stop(ledgerKeep* keeper, std::thread* record_thread);
}  // namespace ledgerkeep

#endif  // LEDGERKEEP_LEDGER_KEEP_H
