// The camera driver on the simulated camera of the SDK stand-in, in a private ROS graph: the
// feature writes of both trigger modes and of writeConfig's branches, every fatal set-up call,
// the status announcements and frames (good and bad), the log file, and chooseCameraModel.
#include "lens_driver/lens_driver.h"

#include <camera_sdk/camera_sdk.h>
#include <camera_sdk_standin/standin_testing.h>
#include <common/data_save_path_ros_srv.h>
#include <common/device_status_ros_msg.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <image_transport/image_transport.h>
#include <ros/ros.h>
#include <sys/stat.h>
#include <test_harness/ros_graph.h>
#include <test_harness/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using common_testing::wait_for;
using lens_driver::LensDriver;
using lens_driver::SetupError;

constexpr uint32_t kWidth = 64;  // big enough for the sequence number blocks (8 x 6 of 8 x 8 pixels)
constexpr uint32_t kHeight = 48;
constexpr int32_t kMarkerType = -1;  // a status of no device: the test's marker
constexpr const char* kMarkerFrame = "marker";

// One feature write as the stand-in recorded it; value holds the integer or the floating value.
struct Write
{
  STANDIN_WRITE_KIND kind;
  int32_t feature;
  double value;
  // The doubles are compared exactly; the expected values are the same literals the driver writes,
  // read back through the recorder.
  bool operator==(const Write& o) const { return kind == o.kind && feature == o.feature && value == o.value; }
};

// This prints a Write in gtest failure messages, with the feature id in hex.
std::ostream& operator<<(std::ostream& os, const Write& w)
{
  return os << (w.kind == STANDIN_WRITE_INT    ? "int"
                : w.kind == STANDIN_WRITE_ENUM ? "enum"
                                               : "float")
            << " 0x" << std::hex << w.feature << std::dec << " = " << w.value;
}

Write I(int32_t f, double v) { return {STANDIN_WRITE_INT, f, v}; }
Write E(int32_t f, double v) { return {STANDIN_WRITE_ENUM, f, v}; }
Write F(int32_t f, double v) { return {STANDIN_WRITE_FLOAT, f, v}; }

// At most 256 recorded writes are copied; the min guards against a returned count larger than the
// buffer. Float writes take float_value, and the others take int_value widened to double.
std::vector<Write> writes_of(const char* serial, std::vector<int32_t>* statuses = nullptr)
{
  STANDIN_FEATURE_WRITE raw[256];
  const size_t n = std::min<size_t>(standin_feature_writes(serial, raw, 256), 256);
  std::vector<Write> out;
  for (size_t i = 0; i < n; i++)
  {
    out.push_back({raw[i].kind, raw[i].feature,
                   raw[i].kind == STANDIN_WRITE_FLOAT ? raw[i].float_value : static_cast<double>(raw[i].int_value)});
    // When asked, each write's returned status is collected in the same order as the writes.
    if (statuses)
    {
      statuses->push_back(raw[i].status);
    }
  }
  return out;
}

// What the constructor writes before writeConfig.
std::vector<Write> setup_writes(bool trigger, double frame_rate)
{
  // The constructor always writes width, height and both offsets, then one more integer feature.
  std::vector<Write> w = {I(GX_INT_WIDTH, kWidth), I(GX_INT_HEIGHT, kHeight), I(GX_INT_OFFSET_X, 0),
                          I(GX_INT_OFFSET_Y, 0), I(0x100007D6, 8192)};
  // In trigger mode three enum writes follow, each with value 1. In free run, trigger mode and
  // source are set to 0, then the frame-rate mode is switched on and the rate is written.
  if (trigger)
  {
    w.insert(w.end(), {E(GX_ENUM_TRIGGER_MODE, 1), E(GX_ENUM_TRIGGER_SOURCE, 1), E(GX_ENUM_TRIGGER_ACTIVATION, 1)});
  }
  else
  {
    w.insert(w.end(), {E(GX_ENUM_TRIGGER_MODE, 0), E(GX_ENUM_TRIGGER_SOURCE, 0),
                       E(GX_ENUM_ACQUISITION_FRAME_RATE_MODE, 1), F(GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate)});
  }
  return w;
}

std::vector<std::string> files_in(const std::string& dir)
{
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that can't be opened leaves d null, which gives an empty list.
  while (d)
  {
    dirent* e = readdir(d);
    if (!e)
    {
      break;
    }
    // Skipping leading dots drops "." and ".." along with any hidden files.
    if (e->d_name[0] != '.')
    {
      names.push_back(e->d_name);
    }
  }
  if (d)
  {
    closedir(d);
  }
  return names;
}

int count_lines(const std::string& path, const std::string& start)
{
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
  {
    // compare(0, n, start) == 0 means the line begins with start; a shorter line can't match.
    n += line.compare(0, start.size(), start) == 0;
  }
  return n;
}

// One graph, one node "/cam0", one device manager answering the save-path call, for every test.
class LensDriverTest : public ::testing::Test
{
 protected:
  static void SetUpTestSuite()
  {
    graph_ = new common_testing::RosGraph();
    // HOME points into the private graph directory, so whatever the driver writes under HOME stays
    // inside the test.
    setenv("HOME", graph_->dir().c_str(), 1);
    // The save-path service answers with this run directory; its log/ subfolder is where the
    // driver's log is expected.
    run_dir_ = graph_->dir() + "/2021-03-04-05-06-07";
    mkdir(run_dir_.c_str(), 0755);
    mkdir((run_dir_ + "/log").c_str(), 0755);
    int argc = 0;
    // With argc 0 and no SIGINT handler, the node is named cam0, and gtest keeps control of
    // signals.
    ros::init(argc, nullptr, "cam0", ros::init_options::NoSigintHandler);
    // A private handle puts the driver's parameters under the node's own namespace.
    nh_ = new ros::NodeHandle("~");
    ros::NodeHandle root;
    save_path_ = new ros::ServiceServer(root.advertiseService(SAVE_PATH_SERVICE, &LensDriverTest::serveSavePath));
    // Queues of 1000 keep bursts of frames and statuses from being dropped before the callbacks
    // run.
    status_sub_ = new ros::Subscriber(root.subscribe("/device_status_ros_msg", 1000, &LensDriverTest::onStatus));
    image_sub_ = new ros::Subscriber(root.subscribe("/cam00/image_raw", 1000, &LensDriverTest::onImage));
    // Marker publishers: they keep both topics advertised by this process all along, so a driver's
    // publishers share their publications, and a marker arrives after everything published before it.
    status_marker_ = new ros::Publisher(root.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 10));
    image_marker_ = new ros::Publisher(root.advertise<sensor_msgs::Image>("/cam00/image_raw", 10));
    // Two spinner threads run the callbacks while the test thread blocks in wait_for.
    spinner_ = new ros::AsyncSpinner(2);
    spinner_->start();
    // Until the markers' own subscribers are connected, a marker could be published to nobody and
    // markersArrived would time out.
    ASSERT_TRUE(
        wait_for([] { return status_marker_->getNumSubscribers() > 0 && image_marker_->getNumSubscribers() > 0; }));
  }

  static bool serveSavePath(common::data_save_path_ros_srv::Request&, common::data_save_path_ros_srv::Response& res)
  {
    res.path = run_dir_;
    // The path is always filled in, but a false return makes the service call fail for the driver.
    return !fail_save_path_.load();
  }

  static void onStatus(const common::device_status_ros_msg::ConstPtr& m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Markers are only counted, so statuses_ holds just the driver's messages.
    if (m->type == kMarkerType)
    {
      status_markers_++;
      return;
    }
    statuses_.push_back(*m);
  }

  static void onImage(const sensor_msgs::Image::ConstPtr& m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (m->header.frame_id == kMarkerFrame)
    {
      image_markers_++;
      return;
    }
    images_.push_back(m);
  }

  // Publishes a marker on the status and the image topic and waits until both have arrived: every
  // status and image published before the call has then arrived too.
  static bool markersArrived()
  {
    size_t want = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // want is this marker's sequence number; both counters must reach it, and any earlier marker
      // already counts.
      want = ++markers_sent_;
    }
    common::device_status_ros_msg status;
    status.type = kMarkerType;
    status_marker_->publish(status);
    sensor_msgs::Image image;
    image.header.frame_id = kMarkerFrame;
    image_marker_->publish(image);
    return wait_for(
        [want]
        {
          std::lock_guard<std::mutex> lock(mutex_);
          return status_markers_ >= want && image_markers_ >= want;
        });
  }

  static void TearDownTestSuite()
  {
    // The spinner stops before the handles its callbacks use are deleted, and ros::shutdown runs
    // before the graph is torn down.
    spinner_->stop();
    delete spinner_;
    delete image_marker_;
    delete status_marker_;
    delete image_sub_;
    delete status_sub_;
    delete save_path_;
    delete nh_;
    ros::shutdown();
    delete graph_;
  }

  void SetUp() override
  {
    // Deleting every parameter returns the driver to its defaults. Tests with several cases call
    // SetUp themselves, because gtest runs it only once per test.
    for (const char* p : {"frame_rate", "camera_id", "sync_with_ros", "exposure_auto", "exposure_min", "exposure_max",
                          "exposure_value", "gain_auto", "gain_min", "gain_max", "gain_value", "black_auto",
                          "black_value", "white_auto", "white_selector", "white_value"})
    {
      nh_->deleteParam(p);
    }
    fail_save_path_ = false;
    configure("camera SN1\n");
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    images_.clear();
  }

  // The stand-in's configuration, read by the next GXInitLib.
  void configure(const std::string& text)
  {
    const std::string path = graph_->dir() + "/standin.cfg";
    // The config file is rewritten, and the environment variable points the simulated SDK at it.
    std::ofstream(path) << text;
    setenv(STANDIN_CONFIG_ENV, path.c_str(), 1);
  }

  // The default step of 3 x 64 = 192 bytes is one packed rgb8 row.
  std::unique_ptr<LensDriver> make(bool trigger, uint32_t step = 3 * kWidth)
  {
    // A test that set its own camera_id keeps it; only a missing one gets the default.
    if (trigger && !nh_->hasParam("camera_id"))
    {
      // Trigger mode needs a camera id; records from the topic, so no trigger queue is touched.
      nh_->setParam("camera_id", 0);
      nh_->setParam("sync_with_ros", 1);
    }
    image_transport::ImageTransport it{ros::NodeHandle()};
    pub_ = it.advertiseCamera("/cam00/image_raw", 10);
    // The frame id is set on the static image_ before construction.
    LensDriver::image_.header.frame_id = "cam00";
    sensor_msgs::CameraInfo info;
    info.header.frame_id = "cam00";
    // The two zeros are the offsets written by the constructor, after which come the encoding,
    // serial and trigger flag.
    return std::make_unique<LensDriver>(*nh_, pub_, info, kHeight, kWidth, step, 0, 0, "rgb8", "SN1", trigger);
  }

  // Frames 1, 2, 3, ... of a free-running driver with rows of step bytes, once n of them have come,
  // in the order they came.
  std::vector<sensor_msgs::Image::ConstPtr> freeRunImages(uint32_t step, size_t n)
  {
    SetUp();
    nh_->setParam("frame_rate", 50.0);
    {
      // The driver is destroyed at the end of this scope, so no frame is published after the
      // markers below.
      auto driver = make(false, step);
      EXPECT_TRUE(wait_for([&] { return imageCount() >= n; }));
    }
    EXPECT_TRUE(markersArrived());
    std::lock_guard<std::mutex> lock(mutex_);
    return images_;
  }

  size_t statusCount(int32_t status)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& m : statuses_)
    {
      n += m.status == status;
    }
    return n;
  }

  size_t imageCount()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.size();
  }

  static std::string logFile()
  {
    const auto names = files_in(run_dir_ + "/log");
    // An empty string stands for no log file, or for more than one.
    return names.size() == 1 ? run_dir_ + "/log/" + names[0] : "";
  }

  static common_testing::RosGraph* graph_;
  static ros::NodeHandle* nh_;
  static ros::ServiceServer* save_path_;
  static ros::Subscriber* status_sub_;
  static ros::Subscriber* image_sub_;
  static ros::AsyncSpinner* spinner_;
  static ros::Publisher* status_marker_;
  static ros::Publisher* image_marker_;
  // All three counters are read and written only under mutex_.
  static size_t markers_sent_, status_markers_, image_markers_;  // under mutex_
  static std::string run_dir_;
  static std::atomic<bool> fail_save_path_;
  static std::mutex mutex_;
  static std::vector<common::device_status_ros_msg> statuses_;
  static std::vector<sensor_msgs::Image::ConstPtr> images_;
  image_transport::CameraPublisher pub_;
};

common_testing::RosGraph* LensDriverTest::graph_ = nullptr;
ros::NodeHandle* LensDriverTest::nh_ = nullptr;
ros::ServiceServer* LensDriverTest::save_path_ = nullptr;
ros::Subscriber* LensDriverTest::status_sub_ = nullptr;
ros::Subscriber* LensDriverTest::image_sub_ = nullptr;
ros::AsyncSpinner* LensDriverTest::spinner_ = nullptr;
ros::Publisher* LensDriverTest::status_marker_ = nullptr;
ros::Publisher* LensDriverTest::image_marker_ = nullptr;
size_t LensDriverTest::markers_sent_ = 0;
size_t LensDriverTest::status_markers_ = 0;
size_t LensDriverTest::image_markers_ = 0;
std::string LensDriverTest::run_dir_;
std::atomic<bool> LensDriverTest::fail_save_path_{false};
std::mutex LensDriverTest::mutex_;
std::vector<common::device_status_ros_msg> LensDriverTest::statuses_;
std::vector<sensor_msgs::Image::ConstPtr> LensDriverTest::images_;

TEST_F(LensDriverTest, WritesTheCameraFeaturesInOrder)
{
  // These are writeConfig's writes with no exposure, gain, black or white parameters set.
  const std::vector<Write> manual = {E(0x30000BC2, 0), F(0x20000BC1, 50000), E(0x30001388, 0),
                                     F(0x20001393, 0), E(0x3000138B, 0),     F(0x20001394, 2),
                                     E(0x3000138F, 0), E(0x3000138E, 0),     F(0x20001390, 1)};
  struct Case
  {
    const char* name;
    bool trigger;
    std::vector<std::pair<const char*, XmlRpc::XmlRpcValue>> params;
    // In trigger mode the constructor writes no rate, but writeConfig still does.
    double frame_rate;            // written by the constructor (free run) and by writeConfig
    std::vector<Write> settings;  // writeConfig's writes after the frame rate
  } cases[] = {
      {"trigger, defaults", true, {}, 10.0, manual},
      {"free run, defaults", false, {}, 10.0, manual},
      {"free run at 12.5 Hz", false, {{"frame_rate", 12.5}}, 12.5, manual},
      // The frame rate written beside the trigger is the parameter's.
      {"trigger, frame_rate 25", true, {{"frame_rate", 25}}, 25.0, manual},
      {"everything automatic, selector 3 writes no selector",
       true,
       {{"exposure_auto", true},
        {"exposure_min", 30.0},
        {"exposure_max", 9000.0},
        {"gain_auto", true},
        {"gain_min", 1.0},
        {"gain_max", 12.0},
        {"black_auto", true},
        {"white_auto", true},
        {"white_selector", 3}},
       10.0,
       {F(0x2000177F, 9000), F(0x2000177E, 30), E(0x30000BC2, 1), F(0x2000177C, 1), F(0x2000177D, 12), E(0x30001388, 1),
        E(0x3000138B, 1), E(0x3000138E, 1)}},
      {"manual values, selector 2",
       true,
       {{"exposure_value", 1234.5},
        {"gain_value", 6.0},
        {"black_value", 4.0},
        {"white_selector", 2},
        {"white_value", 1.5}},
       10.0,
       {E(0x30000BC2, 0), F(0x20000BC1, 1234.5), E(0x30001388, 0), F(0x20001393, 6), E(0x3000138B, 0), F(0x20001394, 4),
        E(0x3000138F, 2), E(0x3000138E, 0), F(0x20001390, 1.5)}},
      {"selector -1 writes no selector",
       true,
       {{"white_selector", -1}},
       10.0,
       {E(0x30000BC2, 0), F(0x20000BC1, 50000), E(0x30001388, 0), F(0x20001393, 0), E(0x3000138B, 0), F(0x20001394, 2),
        E(0x3000138E, 0), F(0x20001390, 1)}},
  };
  for (auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The wanted sequence is the constructor's writes, then writeConfig's frame-rate mode and
    // rate, then the settings. At 12.5 Hz in free run the rate is written twice, once by each.
    SetUp();
    for (auto& p : c.params)
    {
      nh_->setParam(p.first, p.second);
    }
    std::vector<Write> want = setup_writes(c.trigger, c.frame_rate);
    want.push_back(E(GX_ENUM_ACQUISITION_FRAME_RATE_MODE, 1));
    want.push_back(F(GX_FLOAT_ACQUISITION_FRAME_RATE, c.frame_rate));
    want.insert(want.end(), c.settings.begin(), c.settings.end());
    {
      // The driver goes out of scope before the next case, which releases the camera.
      auto driver = make(c.trigger);
      EXPECT_EQ(writes_of("SN1"), want);
    }
  }
}

TEST_F(LensDriverTest, AFailedSetUpCallEndsTheConstructionWithItsConditionAndReleasesTheCamera)
{
  struct Case
  {
    // Each line makes the simulated SDK fail one call; condition is the exact text that SetupError
    // must carry.
    const char* fail;  // the stand-in's configuration line
    bool trigger;
    const char* condition;
    bool after_writes = false;  // the call comes after the set-up's feature writes
  } cases[] = {
      {"library fail=GXInitLib\ncamera SN1", true, "GXInitLib() == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXOpenDevice", true, "GXOpenDevice(&open_param, &dev_handle_) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetInt:0x100003EE", true, "GXSetInt(dev_handle_, GX_INT_WIDTH, width) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetInt:0x100003EF", true,
       "GXSetInt(dev_handle_, GX_INT_HEIGHT, height) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetInt:0x100003EC", true,
       "GXSetInt(dev_handle_, GX_INT_OFFSET_X, offset_x) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetInt:0x100003ED", true,
       "GXSetInt(dev_handle_, GX_INT_OFFSET_Y, offset_y) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BBD", true,
       "GXSetEnum(dev_handle_,GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BC5", true,
       "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE,GX_TRIGGER_SOURCE_LINE0) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BBF", true,
       "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_ACTIVATION,GX_TRIGGER_ACTIVATION_RISINGEDGE) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BBD", false,
       "GXSetEnum(dev_handle_,GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_OFF) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BC5", false,
       "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE,GX_TRIGGER_SOURCE_SOFTWARE) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetEnum:0x30000BCE", false,
       "GXSetEnum(dev_handle_, GX_ENUM_ACQUISITION_FRAME_RATE_MODE,GX_ACQUISITION_FRAME_RATE_MODE_ON) == "
       "GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXSetFloat:0x20000BCF", false,
       "GXSetFloat(dev_handle_, GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate) == GX_STATUS_SUCCESS"},
      {"camera SN1 fail=GXRegisterCaptureCallback", true,
       "GXRegisterCaptureCallback(dev_handle_, nullptr, onFrameCB) == GX_STATUS_SUCCESS", true},
      {"camera SN1 fail=GXStreamOn", true, "GXStreamOn(dev_handle_) == GX_STATUS_SUCCESS", true},
      {"camera SN1 fail=GXStreamOn", false, "GXStreamOn(dev_handle_) == GX_STATUS_SUCCESS", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.condition);
    SetUp();
    configure(std::string(c.fail) + "\n");
    // stderr is captured so the set-up failure line can be checked.
    testing::internal::CaptureStderr();
    std::string what;
    try
    {
      // The returned driver is discarded; a throw means no driver was built.
      make(c.trigger);
    }
    catch (const SetupError& e)
    {
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, c.condition);
    // The logged line must carry the node name, the condition and the serial.
    EXPECT_NE(err.find(std::string("/cam0 camera set-up failed: ") + c.condition + " (camera SN1"), std::string::npos)
        << err;
    // No later step ran: the failed write (if any) is the last one, a failed stream start comes
    // before the camera's settings, and nothing was announced.
    std::vector<int32_t> statuses;
    const std::vector<Write> writes = writes_of("SN1", &statuses);
    // A failure after the writes must leave exactly the constructor's writes. A failed init or
    // open records no writes at all, so statuses stays empty.
    if (c.after_writes)
    {
      EXPECT_EQ(writes, setup_writes(c.trigger, 10.0));
    }
    else if (!statuses.empty())
    {
      EXPECT_NE(statuses.back(), GX_STATUS_SUCCESS);
    }
    // The library was closed again (a call now finds it not started), so the camera is free.
    GX_DEV_HANDLE h = nullptr;
    char serial[] = "SN1";
    GX_OPEN_PARAM open_param{serial, 0, 4};
    // BAD_CALL shows that the driver's cleanup closed the library after the failure.
    EXPECT_EQ(GXOpenDevice(&open_param, &h), STANDIN_STATUS_BAD_CALL);
  }
  ASSERT_TRUE(markersArrived());
  // No case may publish status 1.
  EXPECT_EQ(statusCount(1), 0u);
}

TEST_F(LensDriverTest, RefusesWhatWouldNotFitItsBuffers)
{
  image_transport::ImageTransport it{ros::NodeHandle()};
  pub_ = it.advertiseCamera("/cam00/image_raw", 10);
  struct Case
  {
    uint32_t width, step;
    std::string serial;
  } cases[] = {
      {kWidth, 3 * kWidth - 1, "SN1"},
      {0, 0, "SN1"},
      {kWidth, 3 * kWidth, std::string(lens_driver::SERIAL_NUMBER_SIZE, 'S')},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.serial.size());
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        LensDriver(*nh_, pub_, sensor_msgs::CameraInfo(), kHeight, c.width, c.step, 0, 0, "rgb8", c.serial, true),
        SetupError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/cam0 camera set-up refused: "), std::string::npos);
  }
  // The longest serial number accepted reaches the SDK whole.
  nh_->setParam("camera_id", 0);
  nh_->setParam("sync_with_ros", 1);
  // SERIAL_NUMBER_SIZE - 1 characters is accepted where SERIAL_NUMBER_SIZE was refused above.
  configure("camera " + std::string(lens_driver::SERIAL_NUMBER_SIZE - 1, 'S') + "\n");
  EXPECT_NO_THROW(LensDriver(*nh_, pub_, sensor_msgs::CameraInfo(), kHeight, kWidth, 3 * kWidth, 0, 0, "rgb8",
                             std::string(lens_driver::SERIAL_NUMBER_SIZE - 1, 'S'), true));
}

TEST_F(LensDriverTest, AnnouncesThreeTimesAndReportsEveryGoodFrameOnce)
{
  // Every third frame has a bad status, so of frames 1 to 12, frames 3, 6, 9 and 12 are bad.
  configure("camera SN1 bad_status_every=3\n");
  nh_->setParam("frame_rate", 50.0);
  const std::string log = logFile();
  // The log file stays open across tests in this process, so only lines added by this test are
  // counted.
  const int log_lines_before = log.empty() ? 0 : count_lines(log, " onFrameCB ");
  STANDIN_COUNTERS counters{};
  {
    auto driver = make(false);
    ASSERT_TRUE(wait_for([&] { return imageCount() >= 12; }));
  }
  // The counters are read after the driver is destroyed, so no callback can come later; good is
  // callbacks minus bad frames.
  ASSERT_EQ(standin_counters("SN1", &counters), 1);
  const size_t good = counters.callbacks - counters.bad_frames;
  ASSERT_GT(counters.bad_frames, 0u);
  // Every good frame: one image and one status 2; a bad one: nothing at all.
  ASSERT_TRUE(wait_for([&] { return imageCount() >= good && statusCount(2) >= good; }));
  ASSERT_TRUE(markersArrived());
  EXPECT_EQ(imageCount(), good);
  EXPECT_EQ(statusCount(2), good);
  // Exactly three announcements of status 1.
  EXPECT_EQ(statusCount(1), 3u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : statuses_)
    {
      EXPECT_EQ(m.type, 5);
      EXPECT_EQ(m.id, -1);  // camera_id not set
    }
    for (const auto& img : images_)
    {
      uint32_t seq = 0;
      ASSERT_EQ(standin_decode_seq(img->data.data(), img->width, img->height, img->step, &seq), 1);
      EXPECT_NE(seq % 3, 0u) << "frame " << seq << " had a bad status";
      EXPECT_EQ(img->header.frame_id, "cam00");
      EXPECT_EQ(img->encoding, "rgb8");
      EXPECT_GT(img->header.stamp.toSec(), 1.6e9);  // no trigger records: the frame's own time
    }
  }
  EXPECT_EQ(count_lines(logFile(), " onFrameCB ") - log_lines_before, static_cast<int>(good));
}

TEST_F(LensDriverTest, AFrameThatCannotBeConvertedIsDroppedSaidOnceAndCounted)
{
  configure("library fail=DxRaw8toRGB24\ncamera SN1\n");
  nh_->setParam("frame_rate", 50.0);
  const std::string log = logFile();
  const int log_lines_before = log.empty() ? 0 : count_lines(log, " onFrameCB ");
  STANDIN_COUNTERS counters{};
  testing::internal::CaptureStderr();
  {
    auto driver = make(false);
    // The wait's result is ignored; the assertion below reports a shortfall together with the
    // captured stderr.
    wait_for([&] { return standin_counters("SN1", &counters) == 1 && counters.callbacks >= 5; });
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(standin_counters("SN1", &counters), 1);
  ASSERT_GE(counters.callbacks, 5u) << err;
  ASSERT_TRUE(markersArrived());
  EXPECT_EQ(imageCount(), 0u) << "a frame that was not converted is never published";
  EXPECT_EQ(statusCount(2), 0u);
  EXPECT_EQ(statusCount(1), 3u);
  // Said at the first, counted at the end.
  const std::string first = "/cam0: colour conversion failed (-102), frame 1 dropped";
  EXPECT_NE(err.find(first), std::string::npos) << err;
  // find equal to rfind means the per-frame message appears exactly once.
  EXPECT_EQ(err.find("colour conversion failed ("), err.rfind("colour conversion failed (")) << err;
  // The summary is printed when the driver is destroyed, and it counts every callback.
  EXPECT_NE(err.find("/cam0: " + std::to_string(counters.callbacks) + " frames dropped: colour conversion failed\n"),
            std::string::npos)
      << err;
  // Each frame still advanced the count, so that the next one is matched to its own trigger: the
  // log numbers the dropped frames 1, 2, 3, ...
  std::ifstream in(logFile());
  std::string line;
  std::vector<std::string> dropped;
  for (int n = 0; std::getline(in, line);)
  {
    // n numbers all onFrameCB lines in the file; only those after the lines counted before this
    // test are kept. The text kept begins after the first word that follows " onFrameCB ".
    if (line.compare(0, 11, " onFrameCB ") == 0 && ++n > log_lines_before)
    {
      dropped.push_back(line.substr(line.find(' ', 11) + 1));
    }
  }
  ASSERT_EQ(dropped.size(), counters.callbacks);
  for (size_t i = 0; i < dropped.size(); i++)
  {
    char want[64];
    // The first dropped frame gives "000000001 dropped: colour conversion failed (-102)".
    snprintf(want, sizeof want, "%09zu dropped: colour conversion failed (-102)", i + 1);
    EXPECT_EQ(dropped[i], want);
  }
}

TEST_F(LensDriverTest, RowsLieStepBytesApartWithZeroPadding)
{
  // The stand-in paints frame k alike every time: the same frame with rows packed and with rows
  // padded to a step of 3 x width + 5.
  const uint32_t packed_step = 3 * kWidth, padded_step = 3 * kWidth + 5;
  // Returns the image whose decoded sequence number is 2, or a null pointer if there is none.
  auto frame2 = [](const std::vector<sensor_msgs::Image::ConstPtr>& images)
  {
    for (const auto& img : images)
    {
      uint32_t seq = 0;
      if (standin_decode_seq(img->data.data(), img->width, img->height, img->step, &seq) == 1 && seq == 2)
      {
        return img;
      }
    }
    return sensor_msgs::Image::ConstPtr();
  };
  // The two runs are separate drivers, so the same frame 2 is compared across a step of 192 and a
  // step of 197.
  const auto packed = frame2(freeRunImages(packed_step, 3));
  const auto padded = frame2(freeRunImages(padded_step, 3));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(padded) << "frame 2 does not read back from the padded image";
  ASSERT_EQ(padded->step, padded_step);
  // 197 bytes x 48 rows = 9456 bytes.
  ASSERT_EQ(padded->data.size(), static_cast<size_t>(padded_step) * kHeight);
  const std::vector<uint8_t> zeros(padded_step - packed_step, 0);
  for (uint32_t y = 0; y < kHeight; y++)
  {
    const uint8_t* row = padded->data.data() + static_cast<size_t>(y) * padded_step;
    // The first 192 bytes of each padded row must equal the packed row.
    ASSERT_TRUE(std::equal(row, row + packed_step, packed->data.begin() + static_cast<size_t>(y) * packed_step))
        << "row " << y;
    // The 5 bytes after each row must be zero.
    ASSERT_TRUE(std::equal(row + packed_step, row + padded_step, zeros.begin())) << "padding of row " << y;
  }
}

TEST_F(LensDriverTest, WritesItsLogInTheRunDirectoryAndGoesOnWithoutTheDeviceManager)
{
  // The name the driver builds: the node's name begins with "/", so the slash is doubled.
  char name[LOG_FILE_NAME_SIZE];
  const double ep[6] = {2021, 3, 4, 5, 6, 8.2};
  // The seconds value 8.2 appears as "08" in the expected name.
  ASSERT_EQ(log_file_name(name, sizeof name, "/data/2021-03-04-05-06-07/log", "/cam0", ep, ".log"), 1);
  EXPECT_STREQ(name, "/data/2021-03-04-05-06-07/log//cam0_2021_03_04_05_06_08.log");

  // The driver is a temporary, destroyed at the end of the statement; the first one opens the
  // process's log in run_dir_/log.
  EXPECT_NO_THROW(make(true));
  fail_save_path_ = true;  // the driver goes on with work_dir (HOME); its log stays the one open
  EXPECT_NO_THROW(make(true));
  // One log for the process, in the answered run directory's log/ folder.
  const auto names = files_in(run_dir_ + "/log");
  ASSERT_EQ(names.size(), 1u);
  // Each '#' must be a digit, and every other character must match exactly.
  const std::string shape = "cam0_####_##_##_##_##_##.log";  // '#' a digit
  bool matches = names[0].size() == shape.size();
  for (size_t i = 0; matches && i < shape.size(); i++)
  {
    matches = shape[i] == '#' ? isdigit(static_cast<unsigned char>(names[0][i])) != 0 : shape[i] == names[0][i];
  }
  EXPECT_TRUE(matches) << names[0];
  // No cam0_ file may appear in HOME, which shows that the failed save path did not open a second
  // log.
  for (const auto& n : files_in(graph_->dir()))
  {
    EXPECT_EQ(n.find("cam0_"), std::string::npos) << "a second log in work_dir: " << n;
  }
}

TEST_F(LensDriverTest, ChooseCameraModelWritesTheTriggerOnlyInTriggerMode)
{
  for (bool trigger : {false, true})
  {
    SCOPED_TRACE(trigger);
    SetUp();
    auto driver = make(trigger);
    // Only the writes added by chooseCameraModel are compared, not those made during construction.
    const size_t before = writes_of("SN1").size();
    EXPECT_TRUE(driver->chooseCameraModel());
    const auto after = writes_of("SN1");
    const std::vector<Write> added(after.begin() + before, after.end());
    // In trigger mode the writes are trigger mode and activation, both 1; in free run there are
    // none.
    const std::vector<Write> want =
        trigger ? std::vector<Write>{E(GX_ENUM_TRIGGER_MODE, 1), E(GX_ENUM_TRIGGER_ACTIVATION, 1)}
                : std::vector<Write>{};
    EXPECT_EQ(added, want);
  }
}
}  // namespace
