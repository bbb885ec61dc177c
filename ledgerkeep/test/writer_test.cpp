// The bag pair writer fed with messages directly (no ROS graph), its bags read back.
#include <common/run_flag.h>
#include <gtest/gtest.h>
#include <ros/callback_queue.h>
#include <ros/init.h>
#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <std_msgs/Header.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <thread>

#include "ledgerkeep/ledger_keep.h"
#include "ledgerkeep/raw_message.h"

namespace fs = std::filesystem;

namespace
{
constexpr double S = 1.4e9;  // a stamp inside the accepted range; bag contents are shown relative to it

// A file-size limit (RLIMIT_FSIZE) on this process until lift() or the end of the scope; SIGXFSZ
// ignored, so a write past it fails instead of ending the test.
class FileSizeLimit
{
 public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() { lift(); }
  void lift() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  struct rlimit old_;
};

// A recorder writing below dir, with its protected parts reachable.
class Keep : public ledgerKeep
{
 public:
  explicit Keep(const std::string& dir, int budget_mb = 2048) : ledgerKeep(options(budget_mb))
  {
    m_camPath = dir + "/camera/";
    m_lidarPath = dir + "/lidar/";
    m_imuPath = dir + "/imu/";
    for (const char* f : {"camera", "lidar", "imu"})
    {
      fs::create_directories(dir + "/" + f);
    }
    m_silentAfter = std::chrono::hours(1);  // only a stream that never delivered counts as silent here
  }
  using ledgerKeep::getStartTime;
  using ledgerKeep::imageCallback;
  using ledgerKeep::lidarCallback;
  using ledgerKeep::m_bagReserve;
  using ledgerKeep::m_budgetBytes;
  using ledgerKeep::m_budgetDrops;
  using ledgerKeep::m_callbacks;
  using ledgerKeep::m_camPath;
  using ledgerKeep::m_count;
  using ledgerKeep::m_dataMutex;
  using ledgerKeep::m_discards;
  using ledgerKeep::m_imuQueue;
  using ledgerKeep::m_isOpenBag;
  using ledgerKeep::m_lidarPath;
  using ledgerKeep::m_retryAt;
  using ledgerKeep::m_writingBytes;
  using ledgerKeep::openBag;
  using ledgerKeep::trimToBudget;
  using ledgerKeep::waitingBytes;

  void feed(char kind, const std::string& frame, double stamp, size_t bytes = 4)
  {
    ros::Time t;
    t.fromSec(stamp);
    if (kind == 'c')
    {
      sensor_msgs::Image m;
      m.header.stamp = t;
      m.header.frame_id = frame;
      m.data.resize(bytes);
      imageCallback(ledgerkeep::raw_message(m, ledgerkeep::raw_kind::image));
    }
    else if (kind == 'l')
    {
      sensor_msgs::PointCloud2 m;
      m.header.stamp = t;
      m.data.resize(bytes);
      lidarCallback(ledgerkeep::raw_message(m, ledgerkeep::raw_kind::cloud));
    }
    else
    {
      auto m = boost::make_shared<sensor_msgs::Imu>();
      m->header.stamp = t;
      imuCallback(m);
    }
  }

  // frames camera frames of 100000 bytes, 0.1 s apart from S, and one cloud at S.
  void feedFrames(int frames)
  {
    for (int i = 0; i < frames; ++i)
    {
      feed('c', "cam00", S + 0.1 * i, 100000);
    }
    feed('l', "", S);
  }

  // Passes of the record loop (the node's own recordStep) without its waits, until the loop would
  // wait for more messages; first_start_ is the start of the first pair that opened.
  void steps()
  {
    for (int i = 0; i < 100; ++i)
    {
      auto until = std::chrono::steady_clock::time_point::max();
      const bool again = recordStep(&until);
      if (first_start_ < 0 && m_count > 0)
      {
        first_start_ = m_startTime.toSec();
      }
      if (!again)
      {
        return;
      }
    }
  }

  double first_start_ = -1;

 private:
  static ledgerkeep::options_t options(int budget_mb)
  {
    ledgerkeep::options_t o;
    o.queue_budget_mb = budget_mb;
    return o;
  }
};

std::string offset(double s)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "%.3f", s - S);
  std::string t = buf;
  t.erase(t.find_last_not_of('0') + 1);
  if (t.back() == '.')
  {
    t.pop_back();
  }
  return t == "-0" ? "0" : t;
}

// The pair number of a bag file name "YYYY-MM-DD-hh-mm-ss_<n>.bag", -1 for another name.
int pair_number(const std::string& f)
{
  const std::string shape = "dddd-dd-dd-dd-dd-dd_";
  const size_t ext = f.size() >= 4 ? f.size() - 4 : 0;
  if (f.size() <= shape.size() + 4 || f.compare(ext, 4, ".bag") != 0)
  {
    return -1;
  }
  for (size_t i = 0; i < ext; ++i)
  {
    const char want = i < shape.size() ? shape[i] : 'd';
    if (want == 'd' ? !isdigit(static_cast<unsigned char>(f[i])) : f[i] != want)
    {
      return -1;
    }
  }
  return std::stoi(f.substr(shape.size(), ext - shape.size()));
}

// The bag files of folder, by their pair number.
std::map<int, fs::path> bag_files(const fs::path& folder)
{
  std::map<int, fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
  {
    const int n = pair_number(e.path().filename().string());
    EXPECT_GE(n, 0) << e.path();
    files[n] = e.path();
  }
  return files;
}

// Every pair below dir as "#<n>" followed by its camera ("c<cam>@<stamp>"), LiDAR ("l@") and IMU
// ("i@") records in bag order, stamps relative to S; each record's time must be its header stamp.
std::string pairs(const std::string& dir)
{
  const auto cams = bag_files(dir + "/camera"), lids = bag_files(dir + "/lidar"), imus = bag_files(dir + "/imu");
  std::string out;
  for (const auto& p : cams)
  {
    EXPECT_EQ(lids.count(p.first), 1u);
    EXPECT_EQ(imus.count(p.first), 1u);
    EXPECT_EQ(lids.at(p.first).filename(), p.second.filename());
    out += (out.empty() ? "#" : " #") + std::to_string(p.first);
    for (const auto& f : {p.second, lids.at(p.first), imus.at(p.first)})
    {
      rosbag::Bag bag(f.string(), rosbag::bagmode::Read);
      for (const rosbag::MessageInstance& m : rosbag::View(bag))
      {
        ros::Time stamp;
        if (auto image = m.instantiate<sensor_msgs::Image>())
        {
          stamp = image->header.stamp;
          out += " c" + std::to_string(ledgerkeep::camera_of(image->header.frame_id)) + "@";
          EXPECT_EQ(m.getTopic(), "/" + image->header.frame_id + "/image_raw");
        }
        else if (auto cloud = m.instantiate<sensor_msgs::PointCloud2>())
        {
          stamp = cloud->header.stamp;
          out += " l@";
          EXPECT_EQ(m.getTopic(), "/velodyne_points");
        }
        else if (auto imu = m.instantiate<sensor_msgs::Imu>())
        {
          stamp = imu->header.stamp;
          out += " i@";
          EXPECT_EQ(m.getTopic(), "/imu_raw");
        }
        EXPECT_EQ(m.getTime(), stamp);
        out += offset(stamp.toSec());
      }
    }
  }
  return out;
}

struct Input
{
  char kind;  // 'c' image, 'l' cloud, 'i' IMU sample
  const char* frame;
  double stamp;
};

struct Case
{
  const char* name;
  std::vector<Input> input;
  bool finish;         // stop cleanly afterwards (else only the final close)
  double first_start;  // start of the first pair, -1 for none
  const char* bags;
};

class WriterTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/ledgerkeep_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WriterTest, PairTable)
{
  const std::vector<Case> cases = {
      {"empty queues open nothing", {}, true, -1, ""},
      {"start from the cloud", {{'l', "", S + 1}, {'c', "cam00", S + 2}}, false, S + 1, "#0 l@1"},
      {"start from the image", {{'c', "cam00", S + 1}, {'l', "", S + 2}}, false, S + 1, "#0 l@2"},
      {"equal fronts", {{'c', "cam00", S + 1}, {'l', "", S + 1}}, false, S + 1, "#0 l@1"},
      {"a front of 1.0 s is discarded and opens no pair", {{'l', "", 1.0}, {'l', "", S}}, false, S, "#0 l@0"},
      {"start + 60 s is inside, later is the next pair",
       {{'l', "", S}, {'l', "", S + 60}, {'l', "", S + 60.001}},
       false,
       S,
       "#0 l@0 l@60 #1 l@60.001"},
      {"range bounds accepted, 0 discarded",
       {{'l', "", 1.3e9}, {'l', "", 0}, {'l', "", 1.6e9}, {'i', "", 0}, {'i', "", 1.3e9}},
       true,
       1.3e9,
       "#0 l@-100000000 i@-100000000 #1 l@200000000"},
      {"a 0-stamp front is discarded and opens no pair",
       {{'l', "", 0}, {'c', "cam00", 0}, {'l', "", S}, {'c', "cam00", S + 1}},
       true,
       S,
       "#0 c0@1 l@0"},
      {"an image front of no camera opens no pair", {{'c', "cam04", S}, {'l', "", S + 1}}, false, S + 1, "#0 l@1"},
      {"an IMU front out of range opens no pair at the stop", {{'i', "", 0}, {'i', "", S}}, true, -1, "#0 i@0"},
      {"a sample far ahead holds back none behind it",
       {{'l', "", S}, {'i', "", S}, {'i', "", S + 1e8}, {'i', "", S + 1}, {'i', "", S + 2}},
       true,
       S,
       "#0 l@0 i@0 i@1 i@2 #1 i@100000000"},
      {"a stop before any pair writes the IMU samples into one pair",
       {{'i', "", S}, {'i', "", S + 1}},
       true,
       -1,
       "#0 i@0 i@1"},
      {"the fifth frame writes the first",
       {{'c', "cam00", S},
        {'c', "cam00", S + 0.1},
        {'c', "cam00", S + 0.2},
        {'c', "cam00", S + 0.3},
        {'c', "cam01", S},
        {'c', "cam01", S + 0.1},
        {'c', "cam01", S + 0.2},
        {'c', "cam01", S + 0.3},
        {'c', "cam00", S + 0.4}},
       false,
       S,
       "#0 c0@0"},
      {"close frames are re-stamped",
       {{'c', "cam02", S},
        {'c', "cam02", S + 0.1},
        {'c', "cam02", S + 0.2},
        {'c', "cam02", S + 0.3},
        {'c', "cam02", S + 0.31}},
       true,
       S,
       "#0 c2@0 c2@0.1 c2@0.2 c2@0.3 c2@0.4"},
      {"frames 0.05 s apart keep their stamps",
       {{'c', "cam03", S},
        {'c', "cam03", S + 0.1},
        {'c', "cam03", S + 0.2},
        {'c', "cam03", S + 0.3},
        {'c', "cam03", S + 0.35}},
       true,
       S,
       "#0 c3@0 c3@0.1 c3@0.2 c3@0.3 c3@0.35"},
      {"four frames 0.5 s ahead move only the frame that came after them",
       {{'c', "cam01", S + 0},
        {'c', "cam01", S + 0.1},
        {'c', "cam01", S + 0.2},
        {'c', "cam01", S + 0.8},
        {'c', "cam01", S + 0.9},
        {'c', "cam01", S + 1.0},
        {'c', "cam01", S + 1.1},
        {'c', "cam01", S + 0.7},
        {'c', "cam01", S + 0.8},
        {'c', "cam01", S + 0.9},
        {'c', "cam01", S + 1.0},
        {'c', "cam01", S + 1.1},
        {'c', "cam01", S + 1.2},
        {'c', "cam01", S + 1.3}},
       true,
       S,
       "#0 c1@0 c1@0.1 c1@0.2 c1@0.8 c1@0.8 c1@0.9 c1@0.9 c1@1 c1@1 c1@1.1 c1@1.1 c1@1.2 c1@1.2 c1@1.3"},
      {"a 1 s step back moves only the first frame after it",
       {{'c', "cam01", S + 0},
        {'c', "cam01", S + 0.1},
        {'c', "cam01", S + 0.2},
        {'c', "cam01", S + 0.3},
        {'c', "cam01", S + 0.4},
        {'c', "cam01", S + -0.5},
        {'c', "cam01", S + -0.4},
        {'c', "cam01", S + -0.3},
        {'c', "cam01", S + -0.2}},
       true,
       S,
       "#0 c1@-0.4 c1@-0.3 c1@-0.2 c1@0 c1@0.1 c1@0.2 c1@0.3 c1@0.4 c1@0.5"},
      {"a repeated stamp is evened out and the next frame keeps its own",
       {{'c', "cam01", S + 0},
        {'c', "cam01", S + 0.1},
        {'c', "cam01", S + 0.2},
        {'c', "cam01", S + 0.3},
        {'c', "cam01", S + 0.3},
        {'c', "cam01", S + 0.4},
        {'c', "cam01", S + 0.5},
        {'c', "cam01", S + 0.6}},
       true,
       S,
       "#0 c1@0 c1@0.1 c1@0.2 c1@0.3 c1@0.4 c1@0.4 c1@0.5 c1@0.6"},
      {"three frames of one trigger after a 20 s gap are evened out in their window, the next ones keep theirs",
       {{'c', "cam01", S + 0},
        {'c', "cam01", S + 0.1},
        {'c', "cam01", S + 0.2},
        {'c', "cam01", S + 0.3},
        {'c', "cam01", S + 20.5},
        {'c', "cam01", S + 20.5},
        {'c', "cam01", S + 20.5},
        {'c', "cam01", S + 20.8},
        {'c', "cam01", S + 20.9},
        {'c', "cam01", S + 21.0},
        {'c', "cam01", S + 21.1}},
       true,
       S,
       "#0 c1@0 c1@0.1 c1@0.2 c1@0.3 c1@0.4 c1@0.5 c1@0.6 c1@20.8 c1@20.9 c1@21 c1@21.1"},
      {"unknown frame ids are never written",
       {{'c', "cam04", S}, {'c', "Cam00", S}, {'c', "", S}, {'c', "cam01", S + 1}},
       true,
       S + 1,
       "#0 c1@1"},
      {"frames left in the windows go into the next pair",
       {{'l', "", S},
        {'c', "cam00", S},
        {'c', "cam00", S + 10},
        {'c', "cam00", S + 20},
        {'c', "cam00", S + 30},
        {'c', "cam00", S + 40},
        {'c', "cam00", S + 50},
        {'c', "cam00", S + 59},
        {'c', "cam00", S + 61},
        {'l', "", S + 61}},
       false,
       S,
       "#0 c0@0 c0@10 c0@20 l@0 #1 c0@30 l@61"},
      {"a clean stop writes the queues and the windows, past the end into one more pair",
       {{'l', "", S}, {'c', "cam00", S}, {'c', "cam00", S + 59}, {'i', "", S + 1}, {'c', "cam00", S + 70}},
       true,
       S,
       "#0 l@0 i@1 #1 c0@0 c0@59 c0@70"},
      {"IMU samples go into the pair of their stamp",
       {{'l', "", S}, {'i', "", S}, {'i', "", S + 30}, {'i', "", S + 61}, {'l', "", S + 61}},
       true,
       S,
       "#0 l@0 i@0 i@30 #1 l@61 i@61"},
      {"a stream that never delivered counts as at the end",
       {{'c', "cam00", S},
        {'c', "cam00", S + 1},
        {'c', "cam00", S + 2},
        {'c', "cam00", S + 3},
        {'c', "cam00", S + 4},
        {'c', "cam00", S + 61}},
       false,
       S,
       "#0 c0@0 #1 c0@1"},
      {"a stream that delivered lately keeps the pair open",
       {{'l', "", S},
        {'c', "cam00", S},
        {'c', "cam00", S + 1},
        {'c', "cam00", S + 2},
        {'c', "cam00", S + 3},
        {'c', "cam00", S + 4},
        {'c', "cam00", S + 61}},
       false,
       S,
       "#0 c0@0 l@0"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - &cases[0]);
    {
      Keep keep(dir);
      for (const Input& in : c.input)
      {
        keep.feed(in.kind, in.frame, in.stamp);
      }
      if (c.input.empty())
      {
        EXPECT_EQ(keep.getStartTime(), ros::Time(1, 0));
      }
      keep.steps();
      if (c.finish)
      {
        keep.finish();
      }
      keep.closeBag();
      EXPECT_EQ(keep.first_start_, c.first_start);
    }
    EXPECT_EQ(pairs(dir), c.bags);
  }
}

TEST_F(WriterTest, FailedOpenKeepsTheCountAndLeavesNoHalfPair)
{
  for (const char* broken : {"camera", "lidar", "imu"})
  {
    SCOPED_TRACE(broken);
    const std::string dir = dir_ + "/" + broken;
    Keep keep(dir);
    fs::remove(dir + "/" + broken);
    {
      FILE* f = fopen((dir + "/" + broken).c_str(), "w");  // a file where the folder should be
      ASSERT_NE(f, nullptr);
      fclose(f);
    }
    keep.feed('c', "cam00", S);
    keep.feed('l', "", S);
    EXPECT_FALSE(keep.openBag());
    EXPECT_FALSE(keep.m_isOpenBag);
    EXPECT_EQ(keep.m_count, 0);
    for (const char* f : {"camera", "lidar", "imu"})
    {
      if (fs::is_directory(dir + "/" + f))
      {
        EXPECT_TRUE(fs::is_empty(dir + "/" + f)) << f;  // the bags this attempt opened are gone
      }
    }
    fs::remove(dir + "/" + broken);
    fs::create_directory(dir + "/" + broken);
    keep.steps();
    EXPECT_FALSE(keep.m_isOpenBag);  // no new pair before the retry pace allows it
    keep.m_retryAt = {};
    keep.steps();
    ASSERT_TRUE(keep.m_isOpenBag);
    EXPECT_EQ(keep.m_count, 1);
    keep.finish();
    EXPECT_EQ(pairs(dir), "#0 c0@0 l@0");
  }
}

TEST_F(WriterTest, TheBudgetDropsTheOldestImagesFirstCountedPerCamera)
{
  Keep keep(dir_, 1);         // 1 MiB
  const size_t big = 400000;  // three such messages exceed it
  keep.feed('l', "", S, big);
  keep.feed('c', "cam00", S + 1, big);
  keep.feed('c', "cam01", S + 2, big);  // drops S + 1
  keep.feed('c', "cam00", S + 3, big);  // drops S + 2
  keep.feed('l', "", S + 4, big);       // drops the image S + 3 before any cloud
  keep.feed('l', "", S + 5, big);       // no image left: drops the oldest cloud
  keep.finish();
  EXPECT_EQ(pairs(dir_), "#0 l@4 l@5");
  using Totals = std::map<std::string, uint64_t>;
  EXPECT_EQ(keep.m_budgetDrops.totals(),
            (Totals{{"/cam00/image_raw", 2}, {"/cam01/image_raw", 1}, {"/velodyne_points", 1}}));

  // IMU samples are never dropped while an image or a cloud could be: with the budget taken by
  // messages that cannot give way (a write held up by the disk), each image and cloud that comes is
  // dropped, and the samples wait.
  Keep stalled(dir_ + "/stalled", 1);
  stalled.m_writingBytes = 2u << 20;
  for (int i = 0; i < 1000; ++i)
  {
    stalled.feed('i', "", S + 0.005 * i);
  }
  stalled.feed('c', "cam00", S, big);
  stalled.feed('l', "", S, big);
  EXPECT_EQ(stalled.m_budgetDrops.totals(), (Totals{{"/cam00/image_raw", 1}, {"/velodyne_points", 1}}));
  EXPECT_EQ(stalled.m_imuQueue.size(), 1000u);
  stalled.m_writingBytes = 0;

  // Images an hour ahead of the LiDAR pass the open pair's end while the clouds hold it open: the
  // images wait queued however idle the disk is, and the warning says so instead of blaming the disk.
  Keep ahead(dir_ + "/ahead");
  ahead.feed('l', "", S);
  ahead.feed('c', "cam00", S);
  ahead.steps();
  ahead.feed('l', "", S + 1);
  ahead.feed('c', "cam00", S + 3600);
  ahead.steps();
  ASSERT_TRUE(ahead.m_isOpenBag);
  {
    std::lock_guard<std::mutex> l(ahead.m_dataMutex);
    ahead.m_budgetBytes = 0;
    const std::vector<std::string> w = ahead.trimToBudget();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("(the pair ending at 1400000060.000 s waits for the LiDAR (/velodyne_points), whose newest "
                        "stamp is 1400000001.000 s; the images are at 1400003600.000 s, 3599.000 s ahead, and wait "
                        "queued: are both streams on the board's time?)"),
              std::string::npos)
        << w[0];
  }

  // Each camera is warned about on its own, also when one trim drops frames of several.
  Keep two(dir_ + "/two");
  two.feed('c', "cam02", S);
  two.feed('c', "cam03", S);
  std::vector<std::string> warnings;
  {
    std::lock_guard<std::mutex> l(two.m_dataMutex);
    two.m_budgetBytes = 0;
    warnings = two.trimToBudget();
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("/cam02/image_raw: 1 messages dropped so far; the last because", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("/cam03/image_raw: 1 messages dropped so far; the last because", 0), 0u) << warnings[1];
}

// The stamps recorded below dir per topic, over every pair, in pair and bag order.
std::map<std::string, std::vector<double>> recorded(const std::string& dir)
{
  std::map<std::string, std::vector<double>> out;
  for (const char* folder : {"/camera", "/lidar", "/imu"})
  {
    for (const auto& f : bag_files(dir + folder))
    {
      rosbag::Bag bag(f.second.string(), rosbag::bagmode::Read);
      for (const rosbag::MessageInstance& m : rosbag::View(bag))
      {
        out[m.getTopic()].push_back(m.getTime().toSec());
      }
    }
  }
  return out;
}

TEST_F(WriterTest, AStreamOutOfTheRangeNeitherHoldsPairsOpenNorStartsThem)
{
  // 130 s of message time, a message of each stream every 0.5 s and a pass of the record loop
  // after each arrival; one stream is stamped outside the range. It never delivers a message that
  // can be written, so it counts as silent: the pairs close every 60 s by the other stream alone,
  // and its stamps never choose a pair's start. The budget (1 MiB, 50 messages) would overflow
  // within 25 s of a pair held open.
  struct Bad
  {
    const char* name;
    char kind;     // the stream out of the range: 'c' camera 0, 'l' LiDAR
    double first;  // its first stamp
  };
  const Bad bads[] = {{"LiDAR in Unix time", 'l', 1.76e9},
                      {"cameras above the range", 'c', 1.7e9},
                      {"cameras below the range", 'c', 1000.0}};
  const size_t bytes = 20000;
  const int steps = 261;  // 0 to 130 s
  for (const Bad& bad : bads)
  {
    for (bool bad_first : {false, true})
    {
      SCOPED_TRACE(std::string(bad.name) + (bad_first ? ", bad stream first" : ", good stream first"));
      const std::string dir = dir_ + "/" + std::to_string(&bad - bads) + (bad_first ? "b" : "g");
      Keep keep(dir, 1);
      const char good = bad.kind == 'c' ? 'l' : 'c';
      for (int i = 0; i < steps; ++i)
      {
        for (int turn = 0; turn < 2; ++turn)
        {
          const bool now_bad = (turn == 0) == bad_first;
          const char kind = now_bad ? bad.kind : good;
          keep.feed(kind, "cam00", (now_bad ? bad.first : S) + 0.5 * i, bytes);
          keep.steps();
        }
      }
      EXPECT_EQ(keep.first_start_, S);
      EXPECT_EQ(keep.m_count, 3);  // two pairs closed while running, the third open
      EXPECT_TRUE(keep.m_isOpenBag);
      keep.finish();
      EXPECT_TRUE(keep.m_budgetDrops.totals().empty());
      const std::string good_topic = good == 'c' ? "/cam00/image_raw" : "/velodyne_points";
      const std::string bad_topic = good == 'c' ? "/velodyne_points" : "/cam00/image_raw";
      EXPECT_EQ(keep.m_discards.totals(), (std::map<std::string, uint64_t>{{bad_topic, steps}}));
      std::vector<double> want;
      for (int i = 0; i < steps; ++i)
      {
        want.push_back(S + 0.5 * i);
      }
      const auto got = recorded(dir);
      EXPECT_EQ(got.size(), 1u);
      ASSERT_EQ(got.count(good_topic), 1u);
      EXPECT_EQ(got.at(good_topic), want);  // each once, in order
      EXPECT_EQ(bag_files(dir + "/camera").size(), 3u);
    }
  }
}

TEST_F(WriterTest, AFailedWriteClosesThePairAndTheRestGoesIntoTheNextOne)
{
  // A file size limit makes the write fail: the camera bag's chunk cannot be written (no room is
  // kept for closing the bags here, so the write itself runs into the limit).
  Keep keep(dir_);
  keep.m_bagReserve = 0;
  const int frames = 40;
  keep.feedFrames(frames);
  FileSizeLimit limit(300000);
  keep.steps();
  limit.lift();
  EXPECT_FALSE(keep.m_isOpenBag);  // closed at the failure
  EXPECT_EQ(keep.m_count, 1);
  keep.steps();
  EXPECT_FALSE(keep.m_isOpenBag);  // the next pair waits for the retry pace
  keep.m_retryAt = {};
  keep.finish();
  EXPECT_EQ(keep.m_count, 2);
  // The failed pair's LiDAR bag is complete, with its cloud (written before the images); the frames
  // not handed to the failed bag are in the next pair, in order.
  const auto cams = bag_files(dir_ + "/camera"), lids = bag_files(dir_ + "/lidar");
  ASSERT_EQ(cams.size(), 2u);
  ASSERT_EQ(lids.size(), 2u);
  for (int pair = 0; pair < 2; ++pair)
  {
    rosbag::Bag lidar(lids.at(pair).string(), rosbag::bagmode::Read);
    EXPECT_EQ(rosbag::View(lidar).size(), pair == 0 ? 1u : 0u);
  }
  rosbag::Bag next(cams.at(1).string(), rosbag::bagmode::Read);
  std::vector<double> stamps;
  for (const rosbag::MessageInstance& m : rosbag::View(next))
  {
    stamps.push_back(m.getTime().toSec());
  }
  ASSERT_FALSE(stamps.empty());
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_NEAR(stamps.back(), S + 0.1 * (frames - 1), 1e-6);
}

TEST_F(WriterTest, APairIsClosedWhileItsIndexStillFits)
{
  // With 1 MB kept for closing a pair, a file-size limit of 2.5 MB: each pair takes frames until a
  // bag would come within the reserve of the limit, then closes readable and the next one opens
  // (a new file has room again); no write fails and no frame is lost or repeated.
  Keep keep(dir_);
  keep.m_bagReserve = 1 << 20;
  const int frames = 60;
  keep.feedFrames(frames);
  FileSizeLimit limit(2500000);
  for (int turn = 0; turn < 20 && keep.m_count < 10; ++turn)
  {
    keep.steps();
    keep.m_retryAt = {};
  }
  keep.finish();
  limit.lift();
  EXPECT_GE(keep.m_count, 3);
  std::vector<double> stamps;
  for (const auto& bag_file : bag_files(dir_ + "/camera"))
  {
    rosbag::Bag bag(bag_file.second.string(), rosbag::bagmode::Read);  // opens as written: indexed
    EXPECT_LT(fs::file_size(bag_file.second), 2500000u);
    for (const rosbag::MessageInstance& m : rosbag::View(bag))
    {
      stamps.push_back(m.getTime().toSec());
    }
  }
  ASSERT_EQ(stamps.size(), static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
  {
    EXPECT_NEAR(stamps[static_cast<size_t>(i)], S + 0.1 * i, 1e-6) << i;
  }
}

// A callback of the client library's queue that runs a function.
class Call : public ros::CallbackInterface
{
 public:
  explicit Call(std::function<void()> f) : f_(std::move(f)) {}
  CallResult call() override
  {
    f_();
    return Success;
  }

 private:
  std::function<void()> f_;
};

TEST_F(WriterTest, AStopHandsOnTheMessagesStillWaitingForTheirCallback)
{
  // Received before the stop, their callbacks not yet run when the spin ends: they are written.
  Keep keep(dir_);
  for (const Input& in : std::vector<Input>{{'l', "", S}, {'c', "cam00", S}, {'i', "", S + 1}})
  {
    keep.m_callbacks[0].addCallback(boost::make_shared<Call>([&keep, in] { keep.feed(in.kind, in.frame, in.stamp); }));
  }
  clear_run_flag();  // the stop (no other test of this program looks at the run flag)
  std::thread no_record_thread;
  ledgerkeep::spin_until_stop(&keep, &no_record_thread);
  EXPECT_EQ(pairs(dir_), "#0 c0@0 l@0 i@1");
}

TEST_F(WriterTest, AnImageBacklogThatFillsTheDiskNeverHoldsBackTheSmallStreams)
{
  // The camera bag comes within the room kept for closing (1 MB below a file-size limit of 2.5 MB)
  // while the pair's 6 MB of frames are written: the pair is closed, yet its IMU and LiDAR bags
  // hold every sample and the cloud; the frames left go into the next pairs, none lost.
  Keep keep(dir_);
  keep.m_bagReserve = 1 << 20;
  const int samples = 100, frames = 60;
  for (int i = 0; i < samples; ++i)
  {
    keep.feed('i', "", S + 0.01 * i);
  }
  keep.feedFrames(frames);
  FileSizeLimit limit(2500000);
  keep.steps();
  EXPECT_FALSE(keep.m_isOpenBag);
  for (int turn = 0; turn < 20 && keep.m_count < 10; ++turn)
  {
    keep.m_retryAt = {};
    keep.steps();
  }
  keep.finish();
  limit.lift();
  EXPECT_GE(keep.m_count, 3);
  std::map<std::string, std::vector<uint32_t>> counts;  // per folder, the records of each pair
  for (const char* folder : {"camera", "lidar", "imu"})
  {
    for (const auto& f : bag_files(dir_ + "/" + folder))
    {
      rosbag::Bag bag(f.second.string(), rosbag::bagmode::Read);
      counts[folder].push_back(rosbag::View(bag).size());
    }
  }
  ASSERT_FALSE(counts["camera"].empty());
  EXPECT_EQ(counts["imu"][0], static_cast<uint32_t>(samples));
  EXPECT_EQ(counts["lidar"][0], 1u);
  EXPECT_EQ(std::accumulate(counts["camera"].begin(), counts["camera"].end(), 0u), static_cast<uint32_t>(frames));
}

TEST_F(WriterTest, APairNeverTakesAFileThatExists)
{
  // Files already in the folders (another recorder's, or one started in the same second): the pair
  // takes the first name free in all three folders and leaves the others as they were.
  struct NameCase
  {
    const char* name;
    std::vector<std::pair<const char*, const char*>> taken;  // (folder, file)
    const char* expected;
  };
  const std::vector<NameCase> cases = {
      {"the usual name", {}, "T_0.bag"},
      {"taken in one folder", {{"lidar", "T_0.bag"}}, "T_0_2.bag"},
      {"taken in one, then in another",
       {{"camera", "T_0.bag"}, {"imu", "T_0_2.bag"}, {"lidar", "T_0_4.bag"}},
       "T_0_3.bag"},
      {"another pair number is no clash", {{"camera", "T_1.bag"}, {"imu", "T_0.bag.tmp"}}, "T_0.bag"},
  };
  const std::vector<const char*> folders = {"camera", "lidar", "imu"};
  for (const NameCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - &cases[0]);
    std::vector<std::string> paths;
    for (const char* f : folders)
    {
      fs::create_directories(dir + "/" + f);
      paths.push_back(dir + "/" + f + "/");
    }
    for (const auto& t : c.taken)
    {
      FILE* fp = fopen((dir + "/" + t.first + "/" + t.second).c_str(), "w");
      ASSERT_NE(fp, nullptr);
      fputs("earlier", fp);
      fclose(fp);
    }
    std::string file, path, why;
    ASSERT_TRUE(ledgerkeep::create_pair_files(paths, "T_0", &file, &path, &why)) << why;
    EXPECT_EQ(file, c.expected);
    size_t files = 0;
    for (const char* f : folders)
    {
      for (const auto& e : fs::directory_iterator(dir + "/" + f))
      {
        ++files;
        const std::string name = e.path().filename().string();
        const bool earlier = std::any_of(c.taken.begin(), c.taken.end(),
                                         [&](const auto& t) { return t.first == std::string(f) && name == t.second; });
        EXPECT_TRUE(earlier || e.path().filename() == file) << e.path();  // no file of a name given up is left
        EXPECT_EQ(fs::file_size(e.path()), earlier ? 7u : 0u) << e.path();
      }
    }
    EXPECT_EQ(files, c.taken.size() + folders.size());
  }
  // A folder that cannot take a file: the path that failed and why, no file left in the others.
  const std::string dir = dir_ + "/missing";
  fs::create_directories(dir + "/camera");
  std::string file, path, why;
  EXPECT_FALSE(ledgerkeep::create_pair_files({dir + "/camera/", dir + "/lidar/"}, "T_0", &file, &path, &why));
  EXPECT_EQ(path, dir + "/lidar/T_0.bag");
  EXPECT_EQ(why, strerror(ENOENT));
  EXPECT_TRUE(fs::is_empty(dir + "/camera"));
}

TEST_F(WriterTest, ImagesAndCloudsAreWrittenAsTheyArrived)
{
  // Every byte of a frame and a cloud reaches the bag as received; a re-stamped frame differs in its
  // stamp alone. Bytes that hold no header are discarded and counted.
  sensor_msgs::Image image;
  image.header.frame_id = "cam01";
  image.height = 2;
  image.width = 3;
  image.encoding = "rgb8";
  image.step = 9;
  for (int i = 0; i < 18; ++i)
  {
    image.data.push_back(static_cast<uint8_t>(7 * i + 1));
  }
  sensor_msgs::PointCloud2 cloud;
  cloud.header.frame_id = "velodyne";
  cloud.header.stamp.fromSec(S);
  cloud.height = 1;
  cloud.width = 2;
  cloud.fields.resize(1);
  cloud.fields[0].name = "x";
  cloud.fields[0].datatype = sensor_msgs::PointField::FLOAT32;
  cloud.fields[0].count = 1;
  cloud.point_step = 4;
  cloud.row_step = 8;
  cloud.data = {1, 2, 3, 4, 5, 6, 7, 8};
  cloud.is_dense = true;

  Keep keep(dir_);
  const double stamps[] = {S, S + 0.1, S + 0.2, S + 0.3, S + 0.31};  // the last makes the window re-stamp
  for (double t : stamps)
  {
    image.header.stamp.fromSec(t);
    image.header.seq = static_cast<uint32_t>(t * 100);
    keep.imageCallback(ledgerkeep::raw_message(image, ledgerkeep::raw_kind::image));
  }
  keep.lidarCallback(ledgerkeep::raw_message(cloud, ledgerkeep::raw_kind::cloud));
  auto headless = boost::make_shared<ledgerkeep::RawMessage>();
  const uint8_t few[10] = {};
  headless->assign(few, sizeof(few));
  keep.imageCallback(headless);
  keep.steps();
  keep.finish();

  std::vector<sensor_msgs::Image> images;
  std::vector<sensor_msgs::PointCloud2> clouds;
  for (const char* folder : {"/camera", "/lidar"})
  {
    for (const auto& f : bag_files(dir_ + folder))
    {
      rosbag::Bag bag(f.second.string(), rosbag::bagmode::Read);
      for (const rosbag::MessageInstance& m : rosbag::View(bag))
      {
        if (auto i = m.instantiate<sensor_msgs::Image>())
        {
          images.push_back(*i);
        }
        else if (auto c = m.instantiate<sensor_msgs::PointCloud2>())
        {
          clouds.push_back(*c);
        }
      }
    }
  }
  ASSERT_EQ(images.size(), 5u);
  const double written[] = {S, S + 0.1, S + 0.2, S + 0.3, S + 0.4};
  for (size_t k = 0; k < images.size(); ++k)
  {
    image.header.stamp.fromSec(written[k]);
    image.header.seq = static_cast<uint32_t>(stamps[k] * 100);
    EXPECT_EQ(images[k], image) << k;
  }
  ASSERT_EQ(clouds.size(), 1u);
  EXPECT_EQ(clouds[0], cloud);
  EXPECT_EQ(keep.m_discards.totals(), (std::map<std::string, uint64_t>{{"images", 1}}));
}

TEST_F(WriterTest, WhatWaitsForItsCallbackCountsAgainstTheBudget)
{
  // Frames of 300 kB: once one has been served, each still waiting counts as one of its size.
  Keep keep(dir_, 1);  // 1 MiB
  const size_t big = 300000;
  auto frame = [&keep, big](double t)
  { return boost::make_shared<Call>([&keep, big, t] { keep.feed('c', "cam00", t, big); }); };
  ledgerkeep::CountingQueue& queue = keep.m_callbacks[0];
  queue.addCallback(frame(S));
  queue.callAvailable();
  EXPECT_EQ(keep.waitingBytes(), 0u);
  queue.addCallback(frame(S + 1));
  queue.addCallback(frame(S + 2));
  EXPECT_EQ(queue.waitingMessages(), 2u);
  EXPECT_GE(keep.waitingBytes(), 2 * big);
  EXPECT_LT(keep.waitingBytes(), 2 * big + 1000);
  keep.feed('c', "cam01", S + 3, big);  // 600 kB queued and 600 kB waiting: the oldest frame goes
  EXPECT_EQ(keep.m_budgetDrops.totals(), (std::map<std::string, uint64_t>{{"/cam00/image_raw", 1}}));
  queue.callAvailable();
  EXPECT_EQ(keep.waitingBytes(), 0u);
  EXPECT_EQ(keep.m_budgetDrops.totals().at("/cam00/image_raw"), 1u);  // 900 kB queued: within the budget
}

TEST(WriterPieces, BufferPool)
{
  // A buffer let go serves the next message of its size (rounded up to 64 KiB) instead of new pages.
  // Sizes no other test uses (the pool is the process's).
  using ledgerkeep::BufferPool;
  const uint32_t n = 5 * BufferPool::kPoolFrom + 1;
  const uint64_t idle = BufferPool::idleBytes();
  uint8_t* first;
  {
    auto b = BufferPool::get(n);
    first = b.get();
    b[n - 1] = 1;  // writable to its end
  }
  EXPECT_EQ(BufferPool::idleBytes(), idle + 5 * BufferPool::kPoolFrom + BufferPool::kGrain);
  auto again = BufferPool::get(n + 1000);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(BufferPool::idleBytes(), idle);
  auto other = BufferPool::get(7 * BufferPool::kPoolFrom);
  EXPECT_NE(other.get(), first);
}

TEST(WriterPieces, HeaderOfTheBytes)
{
  std_msgs::Header h;
  h.seq = 7;
  h.stamp = ros::Time(1400000000, 123456789);
  h.frame_id = "cam02";
  std::vector<uint8_t> bytes(ros::serialization::serializationLength(h) + 3, 0xab);  // the message goes on
  ros::serialization::OStream out(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ros::serialization::serialize(out, h);
  ros::Time stamp;
  std::string frame;
  ASSERT_TRUE(ledgerkeep::parse_header(bytes.data(), bytes.size(), &stamp, &frame));
  EXPECT_EQ(stamp, h.stamp);
  EXPECT_EQ(frame, "cam02");
  for (size_t n : {0, 15, 16, 20})  // cut inside the fixed fields or the frame id
  {
    EXPECT_FALSE(ledgerkeep::parse_header(bytes.data(), n, &stamp, &frame)) << n;
  }
  h.frame_id.assign(257, 'x');  // longer than any frame id read
  std::vector<uint8_t> long_id(ros::serialization::serializationLength(h));
  ros::serialization::OStream out2(long_id.data(), static_cast<uint32_t>(long_id.size()));
  ros::serialization::serialize(out2, h);
  EXPECT_FALSE(ledgerkeep::parse_header(long_id.data(), long_id.size(), &stamp, &frame));
}

TEST(WriterPieces, ChunkSpan)
{
  // A chunk ends with the record whose time takes the chunk's span to kChunkSpan (0.5 s), also when
  // times go back; the next record starts a new span.
  ledgerkeep::ChunkSpan span;
  const std::vector<std::pair<double, bool>> records = {
      {10.0, false}, {10.2, false},  {10.499, false}, {10.5, true},  // 10.0 .. 10.5
      {10.6, false}, {10.25, false}, {10.75, true},                  // back to 10.25, then 10.75
      {11.0, false}, {11.0, false},  {9.0, true},                    // far back
      {20.0, false}, {20.7, true},   {21.0, false}};
  for (const auto& r : records)
  {
    EXPECT_EQ(span.add(r.first), r.second) << r.first;
  }
  span.clear();
  EXPECT_FALSE(span.add(30.0));
}

TEST(WriterPieces, Routing)
{
  const std::pair<const char*, int> cases[] = {{"cam00", 0}, {"cam03", 3}, {"cam04", -1}, {"Cam00", -1},
                                               {"", -1},     {"cam0", -1}, {"cam000", -1}};
  for (const auto& c : cases)
  {
    EXPECT_EQ(ledgerkeep::camera_of(c.first), c.second) << c.first;
  }
  EXPECT_EQ(ledgerkeep::camera_topic(2), "/cam02/image_raw");
}

// The heap is trimmed only when the process holds more than the budget counts, and only after it
// grew since the last trim (memory a trim cannot give back does not make every call trim).
TEST(WriterPieces, TrimRule)
{
  constexpr uint64_t MiB = 1u << 20;
  ledgerkeep::TrimRule rule;
  EXPECT_FALSE(rule.due(1000 * MiB, 900 * MiB));   // 100 MiB beyond the counted: within the slack
  EXPECT_TRUE(rule.due(1200 * MiB, 1000 * MiB));   // 200 MiB beyond, grown 200 MiB since the lowest reading
  rule.trimmed(1150 * MiB);                        // 150 MiB stayed: not the heap's
  EXPECT_FALSE(rule.due(1170 * MiB, 1000 * MiB));  // beyond the slack, but grown only 20 MiB since the trim
  EXPECT_TRUE(rule.due(1190 * MiB, 1000 * MiB));   // grown 40 MiB
  rule.trimmed(1180 * MiB);
  EXPECT_FALSE(rule.due(900 * MiB, 880 * MiB));    // the queues emptied: the lowest reading is now 900 MiB
  EXPECT_TRUE(rule.due(1100 * MiB, 920 * MiB));    // 180 MiB beyond, grown 200 MiB since 900
  EXPECT_FALSE(rule.due(1100 * MiB, 1000 * MiB));  // the growth is counted by the budget
}
}  // namespace

// How the board command went wrong, in one line with the command; nothing when it succeeded or the
// recorder's stop ended it.
TEST(WriterPieces, BoardCommandTrouble)
{
  const std::string cmd = "boardctl 2";
  struct Case
  {
    int spawn_error;
    int wait_status;
    const char* line;
  } cases[] = {
      {0, 0, ""},
      {0, -1, ""},
      {ENOENT, -1, "the board command \"boardctl 2\" could not be started: No such file or directory"},
      {0, 1 << 8, "the board command \"boardctl 2\" exited with status 1"},
      {0, 127 << 8, "the board command \"boardctl 2\" exited with status 127 (the shell did not find its program)"},
      {0, SIGKILL, "the board command \"boardctl 2\" was ended by signal 9 (Killed)"},
  };
  for (const Case& c : cases)
  {
    const std::string got = ledgerkeep::board_command_trouble(cmd, c.spawn_error, c.wait_status);
    EXPECT_EQ(got, *c.line ? std::string(c.line) + ": the board may not have been started" : "") << c.wait_status;
  }
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // The client library's callback queue exists from ros::init on; no master is contacted.
  ros::init(argc, argv, "ledgerkeep_writer_test", ros::init_options::NoSigintHandler);
  ros::Time::init();
  return RUN_ALL_TESTS();
}
