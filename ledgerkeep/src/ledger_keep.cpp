#include "ledgerkeep/ledger_keep.h"

#include <common/bag_close.h>
#include <common/file_util.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <fcntl.h>
#include <ros/callback_queue.h>
#include <ros/console.h>
#include <ros/serialization.h>
#include <ros/subscribe_options.h>
#include <ros/subscription_callback_helper.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

int FileSystemHelper::createDirectoryIfNotExists(const char* path) { return ::createDirectoryIfNotExists(path); }

namespace ledgerkeep
{
namespace
{
using clock = std::chrono::steady_clock;

const char* const kLidarTopic = "/velodyne_points";
const char* const kImuTopic = "/imu_raw";

template <class M>
uint64_t bytes_of(const M& msg)
{
  return ros::serialization::serializationLength(*msg);
}
uint64_t bytes_of(const RawMessageConstPtr& msg) { return msg->size; }

const ros::Time& stamp_of(const sensor_msgs::Imu& m) { return m.header.stamp; }
const ros::Time& stamp_of(const RawMessage& m) { return m.stamp; }

// What a queued message is written into its bag as.
const sensor_msgs::ImuConstPtr& record_of(const sensor_msgs::ImuConstPtr& m) { return m; }
RawRecord record_of(const RawMessageConstPtr& m) { return RawRecord{m.get(), m->stamp}; }

// Subscribes to topic for messages of kind, kept as they arrive (RawMessage), callbacks on queue.
ros::Subscriber subscribe_raw(ros::NodeHandle& n, const std::string& topic, raw_kind kind, uint32_t queue_size,
                              ros::CallbackQueueInterface* queue,
                              const boost::function<void(const RawMessageConstPtr&)>& callback)
{
  ros::SubscribeOptions ops;
  ops.topic = topic;
  ops.queue_size = queue_size;
  ops.md5sum = raw_md5sum(kind);
  ops.datatype = raw_datatype(kind);
  ops.callback_queue = queue;
  ops.helper = boost::make_shared<ros::SubscriptionCallbackHelperT<const RawMessageConstPtr&>>(
      callback,
      [kind]
      {
        auto m = boost::make_shared<RawMessage>();
        m->kind = kind;
        return m;
      });
  return n.subscribe(ops);
}

std::string stamp_text(double s)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "stamped %.6f s, outside %.0f to %.0f s", s, kLowestStamp, kHighestStamp);
  return buf;
}

// Closes bag, saying so when its close fails (the bag is then set aside, see close_bag).
void safe_close(rosbag::Bag* bag)
{
  const std::string name = bag->getFileName();
  std::string why;
  if (!close_bag(bag, &why))
  {
    ROS_ERROR("close bag %s failed: %s; the bag may need \"rosbag reindex\"", name.c_str(), why.c_str());
  }
}

// The label a message is counted under when it is discarded or dropped: its topic, an image its
// camera's topic ("images" for a frame id of no camera).
std::string label_of(const RawMessage& m)
{
  if (m.kind == raw_kind::cloud)
  {
    return kLidarTopic;
  }
  const int cam = camera_of(m.frame_id);
  return cam < 0 ? std::string("images") : camera_topic(cam);
}
std::string label_of(const sensor_msgs::Imu&) { return kImuTopic; }

// Why a message is never written ("" when it can be): a stamp outside the range, an image a frame
// id of no camera, bytes that hold no header.
std::string refusal(const sensor_msgs::Imu& m)
{
  const double s = m.header.stamp.toSec();
  return stamp_accepted(s) ? std::string() : stamp_text(s);
}
std::string refusal(const RawMessage& m)
{
  if (!m.header_ok)
  {
    return "held no readable header (" + std::to_string(m.size) + " bytes)";
  }
  const double s = m.stamp.toSec();
  if (!stamp_accepted(s))
  {
    return stamp_text(s);
  }
  if (m.kind == raw_kind::image && camera_of(m.frame_id) < 0)
  {
    return "had the frame id \"" + m.frame_id.substr(0, 64) + "\", recorded are cam00 to cam03";
  }
  return std::string();
}
}  // namespace

int camera_of(const std::string& frame_id)
{
  static const char* const ids[kCameras] = {"cam00", "cam01", "cam02", "cam03"};
  for (int cam = 0; cam < kCameras; ++cam)
  {
    if (frame_id == ids[cam])
    {
      return cam;
    }
  }
  return -1;
}

std::string camera_topic(int cam)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "/cam%02d/image_raw", cam);
  return buf;
}

bool stamp_accepted(double s) { return !(s > kHighestStamp || s < kLowestStamp); }

bool restamp_window(std::deque<WindowFrame>* window)
{
  if (window->size() != kWindowLength)
  {
    return false;
  }
  std::deque<WindowFrame>& w = *window;
  // The spacing is judged on the stamps the frames arrived with: a frame re-stamped earlier must not
  // make its right-stamped successor look too close, or every later frame would be moved too.
  if (!(w[4].msg->stamp.toSec() - w[3].msg->stamp.toSec() < kCloseSpacing))
  {
    return false;
  }
  static const double offsets[kWindowLength - 1] = {0.1, 0.2, 0.3, 0.4};
  const double t0 = w[0].stamp.toSec();
  for (size_t i = 1; i < kWindowLength; ++i)
  {
    w[i].stamp.fromSec(t0 + offsets[i - 1]);
  }
  return true;
}

std::string DropReport::count(const std::string& label, const std::string& what, const std::string& detail)
{
  const uint64_t n = ++totals_[label];
  const auto now = clock::now();
  auto it = said_.find(label);
  if (it != said_.end() && std::chrono::duration<double>(now - it->second).count() < interval_s_)
  {
    return "";
  }
  said_[label] = now;
  std::ostringstream os;
  os << label << ": " << n << " " << what << " so far; the last " << detail;
  return os.str();
}

std::string board_command_trouble(const std::string& command, int spawn_error, int wait_status)
{
  char line[512];
  const std::string quoted = "the board command \"" + command + "\"";
  if (spawn_error != 0)
  {
    snprintf(line, sizeof(line), "could not be started: %s", strerror(spawn_error));
  }
  else if (wait_status == -1 || (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
  {
    return "";
  }
  else if (WIFEXITED(wait_status))
  {
    const int code = WEXITSTATUS(wait_status);
    snprintf(line, sizeof(line), "exited with status %d%s", code,
             code == 127   ? " (the shell did not find its program)"
             : code == 126 ? " (its program could not be run)"
                           : "");
  }
  else
  {
    const int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    snprintf(line, sizeof(line), "was ended by signal %d (%s)", sig, strsignal(sig));
  }
  return quoted + " " + line + ": the board may not have been started";
}

bool create_pair_files(const std::vector<std::string>& folders, const std::string& stem, std::string* file,
                       std::string* path, std::string* why)
{
  for (int i = 1; i <= kNameTries; ++i)
  {
    const std::string name = stem + (i > 1 ? "_" + std::to_string(i) : std::string()) + ".bag";
    std::vector<std::string> made;
    int err = 0;
    for (const std::string& folder : folders)
    {
      *path = folder + name;
      const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0)
      {
        err = errno;
        break;
      }
      close(fd);
      made.push_back(*path);
    }
    if (made.size() == folders.size())
    {
      *file = name;
      return true;
    }
    for (const std::string& m : made)
    {
      unlink(m.c_str());
    }
    if (err != EEXIST)
    {
      *why = strerror(err);
      return false;
    }
  }
  *why = "every name up to \"_" + std::to_string(kNameTries) + "\" is taken";
  return false;
}

bool ChunkSpan::add(double t)
{
  if (empty_)
  {
    empty_ = false;
    low_ = high_ = t;
  }
  low_ = std::min(low_, t);
  high_ = std::max(high_, t);
  if (high_ - low_ < kChunkSpan)
  {
    return false;
  }
  empty_ = true;
  return true;
}
}  // namespace ledgerkeep

using ledgerkeep::camera_of;
using ledgerkeep::camera_topic;
using ledgerkeep::kPairLength;
using ledgerkeep::kWindowLength;
using ledgerkeep::stamp_accepted;

ledgerKeep::ledgerKeep(const ledgerkeep::options_t& opt)
    : m_count(0),
      m_alignTime(0.0),
      m_isOpenBag(false),
      m_isCamWrite(false),
      m_isLidWrite(false),
      m_opt(opt),
      m_budgetBytes(static_cast<uint64_t>(std::max(opt.queue_budget_mb, 1)) << 20)
{
}

ledgerKeep::~ledgerKeep()
{
  // The subscriptions end before the queue their callbacks go to (a member declared after them).
  for (auto& s : m_spinners)
  {
    s->stop();
  }
  for (auto& s : m_subscribers)
  {
    s.second.shutdown();
  }
  closeBag();
}

std::string ledgerKeep::time2str(ros::Time t) { return ::time2str(t); }

bool ledgerKeep::running(const ros::NodeHandle& n) const { return !m_stop.load() && n.ok() && read_run_flag(); }

void ledgerKeep::stop()
{
  {
    std::lock_guard<std::mutex> l(m_dataMutex);
    m_stop = true;
  }
  m_dataCond.notify_all();
}

void ledgerKeep::init(ros::NodeHandle& n)
{
  m_alignTime = std::max(0, m_opt.align_time);
  // The board command is the parameter's text as given, followed by " 2"; nothing else is put
  // into it. A stop ends it; a failure is said in one line, and the recording goes on (the board
  // may have been started by other means).
  if (m_opt.boardctl.find_first_not_of(" \t") == std::string::npos)
  {
    ROS_ERROR("the board command (parameter boardctl) is empty: the recorder does not start the board");
  }
  else
  {
    const std::string command = m_opt.boardctl + " 2";
    int status = -1;
    const int err = run_shell(
        command, [this, &n] { return running(n); }, &status);
    const std::string trouble = ledgerkeep::board_command_trouble(command, err, status);
    if (!trouble.empty())
    {
      ROS_ERROR("%s", trouble.c_str());
    }
  }

  {
    std::unique_lock<std::mutex> l(m_dataMutex);
    m_dataCond.wait_for(l, std::chrono::duration<double>(m_alignTime), [this] { return m_stop.load(); });
  }
  if (!running(n))
  {
    return;
  }
  std::string path;
  const save_path_result got = get_save_path("record", &path);
  if (got == SAVE_PATH_FAILED)
  {
    ROS_ERROR("gps get save path failed !!!");
  }
  if (got != SAVE_PATH_OK)
  {
    return;
  }
  m_dataPath = path;
  const std::string root = m_dataPath;
  m_camPath = root + "/" + "camera/";
  m_lidarPath = root + "/" + "lidar/";
  m_imuPath = root + "/" + "imu/";
  FileSystemHelper::createDirectoryIfNotExists(root.c_str());
  FileSystemHelper::createDirectoryIfNotExists(m_camPath.c_str());
  FileSystemHelper::createDirectoryIfNotExists(m_lidarPath.c_str());
  FileSystemHelper::createDirectoryIfNotExists(m_imuPath.c_str());

  // What waits in these queues counts against the budget (m_callbacks), and the callbacks only
  // copy a message's bytes into the recorder's queue, so they rarely hold more than a few.
  const uint32_t queue = 10000;
  // Subscribed in this order: the IMU, the cameras, the LiDAR.
  ros::SubscribeOptions imu = ros::SubscribeOptions::create<sensor_msgs::Imu>(
      "/imu_raw", queue, boost::bind(&ledgerKeep::imuCallback, this, boost::placeholders::_1), ros::VoidPtr(),
      &m_callbacks[ledgerkeep::kCameras + 1]);
  m_subscribers["/imu_raw"] = n.subscribe(imu);
  for (int cam = 0; cam < ledgerkeep::kCameras; ++cam)
  {
    const std::string topic = camera_topic(cam);
    m_subscribers[topic] =
        ledgerkeep::subscribe_raw(n, topic, ledgerkeep::raw_kind::image, queue, &m_callbacks[cam],
                                  boost::bind(&ledgerKeep::imageCallback, this, boost::placeholders::_1));
  }
  m_subscribers["/velodyne_points"] = ledgerkeep::subscribe_raw(
      n, "/velodyne_points", ledgerkeep::raw_kind::cloud, queue, &m_callbacks[ledgerkeep::kCameras],
      boost::bind(&ledgerKeep::lidarCallback, this, boost::placeholders::_1));
  for (ledgerkeep::CountingQueue& q : m_callbacks)
  {
    m_spinners.emplace_back(new ros::AsyncSpinner(1, &q));
    m_spinners.back()->start();
  }
}

void ledgerKeep::serveWaiting()
{
  for (auto& s : m_spinners)
  {
    s->stop();  // waits for the callback under way
  }
  for (ledgerkeep::CountingQueue& q : m_callbacks)
  {
    q.callAvailable();
  }
}

uint64_t ledgerKeep::waitingBytes() const
{
  uint64_t total = 0;
  for (const ledgerkeep::CountingQueue& q : m_callbacks)
  {
    total += q.waitingBytes();
  }
  return total;
}

void ledgerKeep::record(ros::NodeHandle& n)
{
  init(n);
  while (running(n))
  {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(m_dataMutex);
      seen = m_arrivals;
    }
    auto until = ledgerkeep::clock::time_point::max();
    if (recordStep(&until))
    {
      continue;
    }
    waitForArrivals(seen, until);
  }
}

bool ledgerKeep::recordStep(std::chrono::steady_clock::time_point* until)
{
  if (!m_isOpenBag && ledgerkeep::clock::now() >= m_retryAt)
  {
    openBag();
  }
  if (m_isOpenBag)
  {
    writeBag();
    applySilentRule();
    if (m_isCamWrite && m_isLidWrite)
    {
      closeBag();
      return true;
    }
    if (m_isCamWrite || m_isLidWrite)
    {
      *until = ledgerkeep::clock::now() + std::chrono::milliseconds(500);  // to look at the silence again
    }
  }
  if (!m_isOpenBag && m_retryAt > ledgerkeep::clock::now())
  {
    *until = m_retryAt;
  }
  return false;
}

void ledgerKeep::waitForArrivals(uint64_t seen, std::chrono::steady_clock::time_point until)
{
  std::unique_lock<std::mutex> l(m_dataMutex);
  auto woken = [this, seen] { return m_stop.load() || m_arrivals != seen; };
  if (until == std::chrono::steady_clock::time_point::max())
  {
    m_dataCond.wait(l, woken);
  }
  else
  {
    m_dataCond.wait_until(l, until, woken);
  }
}

template <class M>
void ledgerKeep::arrived(std::deque<M>* queue, const M& msg, std::chrono::steady_clock::time_point* last, bool* seen,
                         ros::Time* newest)
{
  // Only a message that can be written counts as an arrival of its stream for the silent-stream
  // rule: a stream stamped in another time base is silent however much of it comes.
  const bool writable = last && ledgerkeep::refusal(*msg).empty();
  const uint64_t bytes = ledgerkeep::bytes_of(msg);
  ledgerkeep::CountingQueue::served_bytes(bytes);
  std::vector<std::string> warnings;
  uint64_t accounted;
  {
    std::lock_guard<std::mutex> l(m_dataMutex);
    queue->push_back(msg);
    m_queuedBytes += bytes;
    ++m_arrivals;
    if (writable)
    {
      *last = ledgerkeep::clock::now();
      *seen = true;
      *newest = std::max(*newest, ledgerkeep::stamp_of(*msg));
    }
    warnings = trimToBudget();
    accounted = m_queuedBytes + m_writingBytes.load() + waitingBytes();
  }
  m_dataCond.notify_one();
  for (const std::string& w : warnings)
  {
    ROS_WARN("%s", w.c_str());
  }
  ledgerkeep::trim_heap(accounted);
}

template <class M>
void ledgerKeep::written(M* msg)
{
  m_writingBytes -= ledgerkeep::bytes_of(*msg);
  msg->reset();
}

template <class M>
void ledgerKeep::takeOut(const M& msg)
{
  m_queuedBytes -= ledgerkeep::bytes_of(msg);
}

template <class M>
std::string ledgerKeep::dropFront(std::deque<M>* queue, size_t* held)
{
  const std::string label = ledgerkeep::label_of(*queue->front());
  takeOut(queue->front());
  queue->pop_front();
  if (*held > 0)
  {
    --*held;
  }
  return label;
}

std::vector<std::string> ledgerKeep::trimToBudget()
{
  std::vector<std::string> warnings;
  // The messages waiting for their callback hold memory as well: they count, though only the
  // recorder's own queues can give way.
  const uint64_t waiting = waitingBytes();
  while (m_queuedBytes + m_writingBytes.load() + waiting > m_budgetBytes)
  {
    std::string label;
    if (!m_imageQueue.empty())
    {
      label = dropFront(&m_imageQueue, &m_heldImages);
    }
    else if (!m_lidarQueue.empty())
    {
      label = dropFront(&m_lidarQueue, &m_heldClouds);
    }
    else if (!m_imuQueue.empty() &&
             m_imuQueue.size() * ledgerkeep::bytes_of(m_imuQueue.front()) > ledgerkeep::kImuReserve)
    {
      // The samples are all of one size (fixed fields, one frame id): the queue's bytes without a sum.
      label = dropFront(&m_imuQueue, &m_heldSamples);
    }
    else
    {
      break;  // nothing else can give way: what waits for the disk or a callback is dropped when it comes
    }
    const std::string w = m_budgetDrops.count(
        label, "messages dropped",
        "because the queues held more than " + std::to_string(m_opt.queue_budget_mb) + " MiB (" + budgetCause() + ")");
    if (!w.empty())
    {
      warnings.push_back(w);
    }
  }
  return warnings;
}

std::string ledgerKeep::budgetCause() const
{
  if (!m_isOpenBag || m_isCamWrite == m_isLidWrite)
  {
    return "the disk does not keep up, or no bag can be opened";
  }
  const bool images_past = m_isCamWrite;
  const ros::Time past = images_past ? m_newestImage : m_newestCloud;
  const ros::Time held = images_past ? m_newestCloud : m_newestImage;
  const char* holder = images_past ? "the LiDAR (/velodyne_points)" : "the cameras";
  const char* passer = images_past ? "the images" : "the clouds";
  const double end = m_startTime.toSec() + ledgerkeep::kPairLength;
  char text[512];
  if (held.isZero())
  {
    snprintf(text, sizeof(text),
             "the pair ending at %.3f s waits for %s, which sent nothing writable; %s are at %.3f s and wait queued",
             end, holder, passer, past.toSec());
  }
  else
  {
    snprintf(text, sizeof(text),
             "the pair ending at %.3f s waits for %s, whose newest stamp is %.3f s; %s are at %.3f s, %.3f s ahead, "
             "and wait queued: are both streams on the board's time?",
             end, holder, held.toSec(), passer, past.toSec(), past.toSec() - held.toSec());
  }
  return text;
}

void ledgerKeep::imuCallback(const sensor_msgs::ImuConstPtr& msg)
{
  arrived(&m_imuQueue, msg, nullptr, nullptr, nullptr);
}

void ledgerKeep::imageCallback(const ledgerkeep::RawMessageConstPtr& msg)
{
  arrived(&m_imageQueue, msg, &m_lastImage, &m_imageSeen, &m_newestImage);
}

void ledgerKeep::lidarCallback(const ledgerkeep::RawMessageConstPtr& msg)
{
  arrived(&m_lidarQueue, msg, &m_lastCloud, &m_cloudSeen, &m_newestCloud);
}

template <class M>
void ledgerKeep::discardUnwritableFronts(std::deque<M>* queue, size_t* held,
                                         std::vector<std::pair<std::string, std::string>>* discarded)
{
  while (!queue->empty())
  {
    std::string why = ledgerkeep::refusal(*queue->front());
    if (why.empty())
    {
      return;
    }
    discarded->emplace_back(ledgerkeep::label_of(*queue->front()), std::move(why));
    dropFront(queue, held);
  }
}

void ledgerKeep::reportDiscards(const std::vector<std::pair<std::string, std::string>>& discarded)
{
  for (const auto& d : discarded)
  {
    const std::string w = m_discards.count(d.first, "messages discarded", d.second);
    if (!w.empty())
    {
      ROS_WARN("%s", w.c_str());
    }
  }
}

bool ledgerKeep::frontStartTime(ros::Time* start, bool also_imu)
{
  std::vector<std::pair<std::string, std::string>> discarded;  // (label, detail)
  const bool found = writableFrontStartTime(start, also_imu, &discarded);
  reportDiscards(discarded);
  return found;
}

bool ledgerKeep::writableFrontStartTime(ros::Time* start, bool also_imu,
                                        std::vector<std::pair<std::string, std::string>>* discarded)
{
  std::lock_guard<std::mutex> l(m_dataMutex);
  // A front that is never written (a stamp outside the range, or in another time base) must not
  // choose the start: a pair starting there would close empty, or never be passed at all.
  discardUnwritableFronts(&m_imageQueue, &m_heldImages, discarded);
  discardUnwritableFronts(&m_lidarQueue, &m_heldClouds, discarded);
  if (also_imu)
  {
    discardUnwritableFronts(&m_imuQueue, &m_heldSamples, discarded);
  }
  if (!m_imageQueue.empty() && !m_lidarQueue.empty())
  {
    const ros::Time& image = m_imageQueue.front()->stamp;
    const ros::Time& cloud = m_lidarQueue.front()->stamp;
    *start = cloud.toSec() > image.toSec() ? image : cloud;
    return true;
  }
  if (!m_imageQueue.empty())
  {
    *start = m_imageQueue.front()->stamp;
    return true;
  }
  if (!m_lidarQueue.empty())
  {
    *start = m_lidarQueue.front()->stamp;
    return true;
  }
  if (also_imu && !m_imuQueue.empty())
  {
    *start = m_imuQueue.front()->header.stamp;
    return true;
  }
  return false;
}

ros::Time ledgerKeep::getStartTime()
{
  ros::Time start;
  return frontStartTime(&start) ? start : ros::Time(1, 0);
}

bool ledgerKeep::openBag()
{
  ros::Time start;
  return frontStartTime(&start) && openPair(start);
}

bool ledgerKeep::openPair(const ros::Time& start)
{
  struct target_t
  {
    rosbag::Bag* bag;
    ledgerkeep::ChunkSpan* span;
    const std::string* folder;
    const char* kind;
  };
  if (!bag_has_room(m_dataPath, 0, 2 * m_bagReserve, 2 * m_bagReserve))
  {
    noRoom();
    return false;
  }
  const target_t targets[] = {{&m_cameraBag, &m_cameraChunk, &m_camPath, "camera"},
                              {&m_lidarBag, &m_lidarChunk, &m_lidarPath, "lidar"},
                              {&m_imuBag, &m_imuChunk, &m_imuPath, "imu"}};
  const size_t n = sizeof(targets) / sizeof(targets[0]);
  // The files are made first, exclusively, and rosbag opens them after: rosbag's own open would
  // truncate a file that another recorder (or an earlier one, started in the same second) holds.
  std::string file, path, what;
  size_t k = 0;
  if (!ledgerkeep::create_pair_files({m_camPath, m_lidarPath, m_imuPath},
                                     time2str(ros::Time::now()) + "_" + std::to_string(m_count), &file, &path, &what))
  {
    while (k + 1 < n && path.compare(0, targets[k].folder->size(), *targets[k].folder) != 0)
    {
      ++k;
    }
  }
  else
  {
    try
    {
      for (; k < n; ++k)
      {
        path = *targets[k].folder + file;
        targets[k].bag->open(path, rosbag::bagmode::Write);
        targets[k].span->clear();
      }
    }
    catch (const std::exception& e)
    {
      what = e.what();
    }
    catch (...)
    {
      what = "unknown error";
    }
    if (k == n)
    {
      m_isOpenBag = true;
      m_startTime = start;
      m_isCamWrite = false;
      m_isLidWrite = false;
      if (m_failed)
      {
        ROS_INFO("bag pair %d opened (%s): recording again", m_count, file.c_str());
        m_failed = false;
        m_failuresSaid.clear();
      }
      ++m_count;
      return true;
    }
    // No half pair is left behind: the bags this attempt opened are closed and the pair's files removed.
    for (const target_t& t : targets)
    {
      ledgerkeep::safe_close(t.bag);
      unlink((*t.folder + file).c_str());
    }
  }
  const std::string kind = std::string("open ") + targets[k].kind;
  if (m_failuresSaid.insert(kind).second)
  {
    ROS_INFO("OPEN BAG ERROR");
    ROS_ERROR("open bag %s failed: %s; a new pair is tried every %.0f s", path.c_str(), what.c_str(),
              m_retryAfter.count());
  }
  retryLater();
  return false;
}

void ledgerKeep::retryLater()
{
  m_failed = true;
  m_retryAt = ledgerkeep::clock::now() + std::chrono::duration_cast<ledgerkeep::clock::duration>(m_retryAfter);
}

void ledgerKeep::reportFailure(const std::string& kind, const std::string& text)
{
  if (m_failuresSaid.insert(kind).second)
  {
    ROS_ERROR("%s", text.c_str());
  }
}

bool ledgerKeep::roomFor(const rosbag::Bag& bag, uint64_t bytes) const
{
  return bag_has_room(m_dataPath, bag.getSize(), bytes + m_bagReserve, bytes + m_bagReserve);
}

void ledgerKeep::noRoom()
{
  char text[512];
  snprintf(text, sizeof(text),
           "disk full: %.300s would keep less than %" PRIu64
           " MB for closing the bags (free space or file-size limit); the pair is closed and stays readable, a new "
           "one opens once there are %" PRIu64 " MB",
           m_dataPath.c_str(), m_bagReserve >> 20, (2 * m_bagReserve) >> 20);
  reportFailure("room", text);
  closeBag();
  retryLater();
}

void ledgerKeep::writeFailed(const std::string& bag, const std::exception& e)
{
  char text[128];
  snprintf(text, sizeof(text), "; the pair is closed and a new one tried every %.0f s", m_retryAfter.count());
  reportFailure("write " + bag, "write to " + bag + " bag failed: " + e.what() + text);
  closeBag();
  retryLater();
}

std::deque<ledgerkeep::WindowFrame>& ledgerKeep::window(int cam)
{
  switch (cam)
  {
    case 0:
      return imageQueue_00;
    case 1:
      return imageQueue_01;
    case 2:
      return imageQueue_02;
    default:
      return imageQueue_03;
  }
}

bool ledgerKeep::flushWindows(bool all_frames)
{
  for (int cam = 0; cam < ledgerkeep::kCameras; ++cam)
  {
    std::deque<ledgerkeep::WindowFrame>& w = window(cam);
    while (all_frames ? !w.empty() : w.size() >= kWindowLength)
    {
      const ledgerkeep::WindowFrame& f = w.front();
      if (!roomFor(m_cameraBag, f.msg->size))
      {
        noRoom();
        return false;
      }
      try
      {
        writeRecord(&m_cameraBag, &m_cameraChunk, camera_topic(cam), f.stamp,
                    ledgerkeep::RawRecord{f.msg.get(), f.stamp});
      }
      catch (const std::exception& e)
      {
        writeFailed("camera", e);
        return false;
      }
      m_writingBytes -= f.msg->size;
      w.pop_front();
    }
  }
  return true;
}

template <class M>
bool ledgerKeep::takeUntil(std::deque<M>* queue, size_t* held, double end, std::vector<M>* out,
                           std::vector<std::pair<std::string, std::string>>* discarded)
{
  // The first *held messages were found past end by earlier passes over this pair: they stay at
  // the front, and what is found past end now joins them in its order. Only what comes after them
  // is looked at, so a pass costs what arrived since the last one.
  size_t kept = *held;
  for (size_t i = *held; i < queue->size(); ++i)
  {
    const M& msg = (*queue)[i];
    std::string why = ledgerkeep::refusal(*msg);
    if (!why.empty())
    {
      discarded->emplace_back(ledgerkeep::label_of(*msg), std::move(why));
    }
    else if (ledgerkeep::stamp_of(*msg).toSec() > end)
    {
      if (kept != i)
      {
        (*queue)[kept] = msg;
      }
      ++kept;
      continue;
    }
    else
    {
      out->push_back(msg);
      m_writingBytes += ledgerkeep::bytes_of(msg);
    }
    takeOut(msg);
  }
  queue->resize(kept);
  *held = kept;
  return kept > 0;
}

template <class M>
void ledgerKeep::writeRecord(rosbag::Bag* bag, ledgerkeep::ChunkSpan* span, const std::string& topic,
                             const ros::Time& t, const M& msg)
{
  if (!span->add(t.toSec()))
  {
    bag->write(topic, t, msg);
    return;
  }
  // rosbag ends a chunk after a record that takes it past the bag's chunk threshold.
  const uint32_t threshold = bag->getChunkThreshold();
  bag->setChunkThreshold(0);
  try
  {
    bag->write(topic, t, msg);
  }
  catch (...)
  {
    bag->setChunkThreshold(threshold);
    throw;
  }
  bag->setChunkThreshold(threshold);
  // The chunk's index records, which follow it, may still be in the bag's stdio buffer; "rosbag
  // reindex" takes a chunk only with them.
  fflush(nullptr);
}

template <class M>
bool ledgerKeep::writeEach(rosbag::Bag* bag, ledgerkeep::ChunkSpan* span, const char* topic, const char* kind,
                           std::vector<M>* msgs, size_t* done)
{
  for (; *done < msgs->size(); ++*done)
  {
    M& msg = (*msgs)[*done];
    if (!roomFor(*bag, ledgerkeep::bytes_of(msg)))
    {
      noRoom();
      return false;
    }
    try
    {
      writeRecord(bag, span, topic, ledgerkeep::stamp_of(*msg), ledgerkeep::record_of(msg));
      written(&msg);
    }
    catch (const std::exception& e)
    {
      writeFailed(kind, e);
      return false;
    }
  }
  return true;
}

template <class M>
void ledgerKeep::putBack(std::deque<M>* queue, const std::vector<M>& msgs, size_t done)
{
  for (size_t i = msgs.size(); i > done; --i)
  {
    m_writingBytes -= ledgerkeep::bytes_of(msgs[i - 1]);
    m_queuedBytes += ledgerkeep::bytes_of(msgs[i - 1]);
    queue->push_front(msgs[i - 1]);
  }
}

void ledgerKeep::writeBag()
{
  std::vector<ledgerkeep::RawMessageConstPtr> images;
  std::vector<ledgerkeep::RawMessageConstPtr> clouds;
  std::vector<sensor_msgs::ImuConstPtr> samples;
  std::vector<std::pair<std::string, std::string>> discarded;  // (label, detail)
  const double end = m_startTime.toSec() + kPairLength;
  {
    std::lock_guard<std::mutex> l(m_dataMutex);
    if (takeUntil(&m_imageQueue, &m_heldImages, end, &images, &discarded))
    {
      m_isCamWrite = true;
    }
    if (takeUntil(&m_lidarQueue, &m_heldClouds, end, &clouds, &discarded))
    {
      m_isLidWrite = true;
    }
    takeUntil(&m_imuQueue, &m_heldSamples, end, &samples, &discarded);
  }
  reportDiscards(discarded);

  // Outside the lock: the callbacks go on queueing while the disk is written. The small streams
  // first: when the disk fills up (again), the image backlog is what waits.
  size_t image_done = 0, cloud_done = 0, sample_done = 0;
  bool ok = writeEach(&m_imuBag, &m_imuChunk, ledgerkeep::kImuTopic, "IMU", &samples, &sample_done);
  ok = ok && writeEach(&m_lidarBag, &m_lidarChunk, ledgerkeep::kLidarTopic, "LiDAR", &clouds, &cloud_done);
  ok = ok && flushWindows(false);
  for (; ok && image_done < images.size(); ++image_done)
  {
    // The window alone holds it from now on (so it is let go once written); its bytes stay in the
    // budget until then.
    ledgerkeep::RawMessageConstPtr image = std::move(images[image_done]);
    std::deque<ledgerkeep::WindowFrame>& w = window(camera_of(image->frame_id));
    w.push_back(ledgerkeep::WindowFrame{image, image->stamp});
    ledgerkeep::restamp_window(&w);
    ok = flushWindows(false);
  }
  if (ok)
  {
    return;
  }
  // What was not written goes back to the front of its queue, in its order, for the next pair.
  std::lock_guard<std::mutex> l(m_dataMutex);
  putBack(&m_imageQueue, images, image_done);
  putBack(&m_lidarQueue, clouds, cloud_done);
  putBack(&m_imuQueue, samples, sample_done);
}

void ledgerKeep::applySilentRule()
{
  if (m_isCamWrite == m_isLidWrite)
  {
    return;
  }
  const auto now = ledgerkeep::clock::now();
  std::lock_guard<std::mutex> l(m_dataMutex);
  if (m_isCamWrite)
  {
    m_isLidWrite = m_lidarQueue.empty() && (!m_cloudSeen || now - m_lastCloud >= m_silentAfter);
  }
  else
  {
    m_isCamWrite = m_imageQueue.empty() && (!m_imageSeen || now - m_lastImage >= m_silentAfter);
  }
}

void ledgerKeep::closeBag()
{
  ledgerkeep::safe_close(&m_cameraBag);
  ledgerkeep::safe_close(&m_lidarBag);
  ledgerkeep::safe_close(&m_imuBag);
  m_isOpenBag = false;
  m_isLidWrite = false;
  m_isCamWrite = false;
  std::lock_guard<std::mutex> l(m_dataMutex);
  m_heldImages = m_heldClouds = m_heldSamples = 0;  // the next pair looks at every queued message again
}

size_t ledgerKeep::queuedMessages()
{
  std::lock_guard<std::mutex> l(m_dataMutex);
  return m_imageQueue.size() + m_lidarQueue.size() + m_imuQueue.size();
}

void ledgerKeep::finish()
{
  for (;;)
  {
    const bool opened_now = !m_isOpenBag;
    if (!m_isOpenBag)
    {
      // The queues' fronts give the start; only frames left in the windows, the oldest of them.
      ros::Time start;
      bool have = frontStartTime(&start, true);
      for (int cam = 0; !have && cam < ledgerkeep::kCameras; ++cam)
      {
        if (!window(cam).empty())
        {
          start = window(cam).front().stamp;
          have = true;
        }
      }
      if (!have || !openPair(start))
      {
        break;
      }
    }
    const size_t before = queuedMessages();
    writeBag();
    if (!m_isOpenBag)
    {
      break;  // a write failed: what is left is counted below
    }
    const size_t after = queuedMessages();
    if (after > 0)
    {
      if (opened_now && after == before)
      {
        break;  // a pair opened at the front took nothing: never expected; what is left is counted below
      }
      closeBag();  // messages past this pair's end: one more pair
      continue;
    }
    flushWindows(true);
    break;
  }
  closeBag();

  uint64_t left = queuedMessages();
  for (int cam = 0; cam < ledgerkeep::kCameras; ++cam)
  {
    left += window(cam).size();
  }
  if (left > 0)
  {
    ROS_ERROR("%" PRIu64 " received messages could not be written at the stop", left);
  }
  for (const auto& t : m_discards.totals())
  {
    ROS_WARN("%s: %" PRIu64 " messages discarded in all (stamp or frame id)", t.first.c_str(), t.second);
  }
  for (const auto& t : m_budgetDrops.totals())
  {
    ROS_WARN("%s: %" PRIu64 " messages dropped in all (queue budget)", t.first.c_str(), t.second);
  }
}

void ledgerkeep::spin_until_stop(ledgerKeep* keeper, std::thread* record_thread)
{
  rosSpinThread(nullptr);
  ros::getGlobalCallbackQueue()->callAvailable();
  keeper->stop();
  if (record_thread->joinable())
  {
    record_thread->join();
  }
  // Messages that had reached the node before the stop wait in the subscriptions' queue: they are
  // queued for the bags too, so that the stop writes everything received.
  keeper->serveWaiting();
  keeper->finish();
}
