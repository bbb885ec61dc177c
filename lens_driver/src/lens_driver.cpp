#include "lens_driver/lens_driver.h"

#include <common/device_status_ros_msg.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <common/ros_time.h>
#include <common/time_util.h>
#include <ros/ros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "lens_driver/cam_sync.h"

namespace lens_driver
{
namespace
{
// Camera features the SDK header does not name (codes of the camera's feature table).
constexpr GX_FEATURE_ID kFeature0x100007D6 = 0x100007D6;  // integer, set to 8192 at start-up
constexpr GX_FEATURE_ID kExposureAuto = 0x30000BC2;       // enumeration, 1 on, 0 off
constexpr GX_FEATURE_ID kExposureAutoMin = 0x2000177E;    // floating, exposure-auto lower limit
constexpr GX_FEATURE_ID kExposureAutoMax = 0x2000177F;    // floating, exposure-auto upper limit
constexpr GX_FEATURE_ID kExposureValue = 0x20000BC1;      // floating
constexpr GX_FEATURE_ID kGainAuto = 0x30001388;           // enumeration, 1 on, 0 off
constexpr GX_FEATURE_ID kGainAutoMin = 0x2000177C;        // floating, gain-auto lower limit
constexpr GX_FEATURE_ID kGainAutoMax = 0x2000177D;        // floating, gain-auto upper limit
constexpr GX_FEATURE_ID kGainValue = 0x20001393;          // floating
constexpr GX_FEATURE_ID kBlackAuto = 0x3000138B;          // enumeration, 1 on, 0 off
constexpr GX_FEATURE_ID kBlackValue = 0x20001394;         // floating
constexpr GX_FEATURE_ID kWhiteSelector = 0x3000138F;      // enumeration, 0, 1 or 2
constexpr GX_FEATURE_ID kWhiteAuto = 0x3000138E;          // enumeration, 1 on, 0 off
constexpr GX_FEATURE_ID kWhiteValue = 0x20001390;         // floating

constexpr int32_t kConvertMethod = 0;  // DxRaw8toRGB24: bilinear
constexpr int32_t kBayerLayout = 4;    // DxRaw8toRGB24: R G / G B
constexpr int32_t kDeviceTypeCamera = 5;
constexpr int32_t kStatusStarted = 1;
constexpr int32_t kStatusActive = 2;

// Module state of the driver: one camera per process.
std::string work_dir;                  // the log directory
char logFileName[LOG_FILE_NAME_SIZE];  // the log's name, at most 255 characters
FILE* fp_log = nullptr;                // the driver's text log, or none; written by cam_sync().log
ros::Publisher pub_stat;               // "/device_status_ros_msg", queue 1
int sync_with_ros_ = 0;                // nonzero: trigger records by "/cam_sync_ros_msg"
int drop_not_synced = 0;               // read, not consulted
ros::Subscriber sub_sync;              // "/cam_sync_ros_msg" when sync_with_ros_ is nonzero
std::string node_name;                 // this node's name, for the stamping line
std::vector<uint8_t> img_storage;      // behind LensDriver::img
std::atomic<bool> said_frame_too_big{false};
// Frames the camera delivered that were dropped, per driver: said at the first, counted at the end.
std::atomic<uint64_t> convert_failures{0};  // DxRaw8toRGB24 failed
std::atomic<uint64_t> callback_errors{0};   // an exception in the frame callback

CamSync& cam_sync()
{
  static CamSync sync;
  return sync;
}

void publish_status(int32_t status)
{
  if (!pub_stat)
  {
    return;
  }
  common::device_status_ros_msg msg;
  msg.type = kDeviceTypeCamera;
  msg.id = cam_sync().camera_id_;
  msg.status = status;
  pub_stat.publish(msg);
}

// A camera set-up call that must succeed: otherwise its condition text on standard error, with the
// camera's serial number, the value written (when there is one) and the SDK's status, and the
// construction ends.
void must(GX_STATUS status, const char* condition, const std::string& serial, const std::string& value = "")
{
  if (status == GX_STATUS_SUCCESS)
  {
    return;
  }
  fprintf(stderr, "%s camera set-up failed: %s (camera %s%s%s, SDK status %d)\n", ros::this_node::getName().c_str(),
          condition, serial.c_str(), value.empty() ? "" : ": ", value.c_str(), static_cast<int>(status));
  throw SetupError(condition);
}

// A number as the console shows it ("%g").
std::string number(double value)
{
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

// "name = value" for the set-up failure line.
std::string written(const char* name, double value) { return std::string(name) + " = " + number(value); }

[[noreturn]] void refuse(const std::string& why)
{
  fprintf(stderr, "%s camera set-up refused: %s\n", ros::this_node::getName().c_str(), why.c_str());
  throw SetupError(why);
}
}  // namespace

// Takes the trigger queue with key for this node; refuses the camera when another camera node
// reads that queue already. When the claim cannot be tried at all, says so and goes on.
void LensDriver::claim_trigger_queue(int camera_id, int key)
{
  const std::string node = ros::this_node::getName();
  std::string why;
  switch (queue_claim_.take(trigger_queue_claim_name(key), node, &why))
  {
    case CameraClaim::kTaken:
      break;
    case CameraClaim::kHeld:
    {
      const std::string line = trigger_queue_taken_line(node, camera_id, key, why);
      fprintf(stderr, "%s\n", line.c_str());
      throw SetupError(line);
    }
    case CameraClaim::kError:
      fprintf(stderr, "%s: cannot check that no other camera node reads trigger queue 0x%x (%s), going on\n",
              node.c_str(), static_cast<unsigned>(key), why.c_str());
      break;
  }
}

uint8_t* LensDriver::img = nullptr;
sensor_msgs::Image LensDriver::image_;
image_transport::CameraPublisher LensDriver::pub_;
sensor_msgs::CameraInfo LensDriver::info_;

LensDriver::LensDriver(const ros::NodeHandle& nh, image_transport::CameraPublisher& pub, sensor_msgs::CameraInfo info,
                       uint32_t height, uint32_t width, uint32_t step, uint32_t offset_x, uint32_t offset_y,
                       const std::string& encoding, const std::string& serial, const bool& hardware_trigger)
    : nh_(nh), hardware_trigger_(hardware_trigger)
{
  // Input that would not fit the driver's buffers is refused before anything is opened.
  if (serial.size() >= SERIAL_NUMBER_SIZE)
  {
    refuse("serial number \"" + serial + "\" is longer than " + std::to_string(SERIAL_NUMBER_SIZE - 1) + " characters");
  }
  if (width == 0 || height == 0 || static_cast<uint64_t>(step) < 3ull * width)
  {
    refuse("image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels with rows of " +
           std::to_string(step) + " bytes: the width and height must be at least 1 and the step at least 3 x width (" +
           std::to_string(3ull * width) + ")");
  }
  // The parameters that decide how the camera runs are read, and refused, before anything is
  // opened or written.
  int camera_id = -1, min_delay = 20, max_delay = 130;
  {
    ParamReader params(nh_);
    params.get("camera_id", &camera_id, -1)
        .get("sync_with_ros", &sync_with_ros_, 0)
        .get("min_camera_delay", &min_delay, 20)
        .get("max_camera_delay", &max_delay, 130)
        .get("drop_not_synced", &drop_not_synced, 0);
    if (!hardware_trigger_)
    {
      params.get("frame_rate", &frame_rate, 10.0);
    }
    if (params.ok() && hardware_trigger_ && (camera_id < 0 || camera_id > 7))
    {
      // Its trigger records come through the queue of its id, and its reports carry it.
      params.refuse("camera_id", "from 0 to 7 in trigger mode", std::to_string(camera_id));
    }
    if (params.ok() && !hardware_trigger_ && !(frame_rate > 0))
    {
      params.refuse("frame_rate", "above 0 in free run", number(frame_rate));
    }
    if (params.ok() && min_delay > max_delay)
    {
      params.refuse("min_camera_delay", "at most max_camera_delay (" + std::to_string(max_delay) + ")",
                    std::to_string(min_delay));
    }
    if (!params.ok())
    {
      throw SetupError("parameters");
    }
  }
  if (sync_with_ros_ == 0 && camera_id >= 0 && camera_id < CAM_SYNC_MSG_QUE_NUM && cam_sync_detail::keys())
  {
    claim_trigger_queue(camera_id, cam_sync_detail::keys()[camera_id]);
  }
  pub_ = pub;
  info_ = std::move(info);
  image_.height = height;
  image_.width = width;
  image_.step = step;
  image_.encoding = encoding;
  const size_t bytes = static_cast<size_t>(height) * step;
  try
  {
    image_.data.assign(bytes, 0);  // the bytes past 3 x width in each row stay zero
    img_storage.resize(bytes);
  }
  catch (const std::bad_alloc&)
  {
    pub_ = image_transport::CameraPublisher();
    refuse("cannot allocate two image buffers of " + std::to_string(bytes) + " bytes");
  }
  img = img_storage.data();
  node_name = ros::this_node::getName();
  convert_failures.store(0);
  callback_errors.store(0);
  cam_sync().clear_counts();

  try
  {
    must(GXInitLib(), "GXInitLib() == GX_STATUS_SUCCESS", serial);
    lib_open_ = true;

    char serial_copy[SERIAL_NUMBER_SIZE];
    snprintf(serial_copy, sizeof serial_copy, "%s", serial.c_str());
    GX_OPEN_PARAM open_param;
    open_param.content = serial_copy;
    open_param.open_mode = 0;    // by serial number
    open_param.access_mode = 4;  // exclusive
    must(GXOpenDevice(&open_param, &dev_handle_), "GXOpenDevice(&open_param, &dev_handle_) == GX_STATUS_SUCCESS",
         serial);

    must(GXSetInt(dev_handle_, GX_INT_WIDTH, width), "GXSetInt(dev_handle_, GX_INT_WIDTH, width) == GX_STATUS_SUCCESS",
         serial, written("width", width));
    must(GXSetInt(dev_handle_, GX_INT_HEIGHT, height),
         "GXSetInt(dev_handle_, GX_INT_HEIGHT, height) == GX_STATUS_SUCCESS", serial, written("height", height));
    must(GXSetInt(dev_handle_, GX_INT_OFFSET_X, offset_x),
         "GXSetInt(dev_handle_, GX_INT_OFFSET_X, offset_x) == GX_STATUS_SUCCESS", serial,
         written("offset_x", offset_x));
    must(GXSetInt(dev_handle_, GX_INT_OFFSET_Y, offset_y),
         "GXSetInt(dev_handle_, GX_INT_OFFSET_Y, offset_y) == GX_STATUS_SUCCESS", serial,
         written("offset_y", offset_y));

    int64_t value = 0;  // read, set to 8192, read again; none of the results is examined
    GXGetInt(dev_handle_, kFeature0x100007D6, &value);
    GXSetInt(dev_handle_, kFeature0x100007D6, 8192);
    GXGetInt(dev_handle_, kFeature0x100007D6, &value);

    if (hardware_trigger_)
    {
      must(GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON),
           "GXSetEnum(dev_handle_,GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON) == GX_STATUS_SUCCESS", serial,
           "trigger mode = on");
      must(GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE, GX_TRIGGER_SOURCE_LINE0),
           "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE,GX_TRIGGER_SOURCE_LINE0) == GX_STATUS_SUCCESS", serial,
           "trigger source = line 0");
      must(GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_ACTIVATION, GX_TRIGGER_ACTIVATION_RISINGEDGE),
           "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_ACTIVATION,GX_TRIGGER_ACTIVATION_RISINGEDGE) == GX_STATUS_SUCCESS",
           serial, "trigger activation = rising edge");
    }
    else
    {
      must(GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_OFF),
           "GXSetEnum(dev_handle_,GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_OFF) == GX_STATUS_SUCCESS", serial,
           "trigger mode = off");
      must(GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE, GX_TRIGGER_SOURCE_SOFTWARE),
           "GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_SOURCE,GX_TRIGGER_SOURCE_SOFTWARE) == GX_STATUS_SUCCESS", serial,
           "trigger source = software");
      must(GXSetEnum(dev_handle_, GX_ENUM_ACQUISITION_FRAME_RATE_MODE, GX_ACQUISITION_FRAME_RATE_MODE_ON),
           "GXSetEnum(dev_handle_, GX_ENUM_ACQUISITION_FRAME_RATE_MODE,GX_ACQUISITION_FRAME_RATE_MODE_ON) == "
           "GX_STATUS_SUCCESS",
           serial, "frame rate mode = on");
      must(GXSetFloat(dev_handle_, GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate),
           "GXSetFloat(dev_handle_, GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate) == GX_STATUS_SUCCESS", serial,
           written("frame_rate", frame_rate));
    }

    // The log directory: the parameter, then the run directory's log/ folder.
    std::string work_dir_param;
    if (!ParamReader(nh_).get("work_dir", &work_dir_param, "~").ok())
    {
      throw SetupError("parameter work_dir");
    }
    if (!work_dir_from_home(work_dir_param, &work_dir))
    {
      throw SetupError("work_dir needs HOME");
    }
    std::string run_dir;
    switch (get_save_path("lens_dirver", &run_dir))
    {
      case SAVE_PATH_OK:
        work_dir = run_dir + "/log";
        break;
      case SAVE_PATH_FAILED:
        ROS_ERROR_NAMED("lens_driver", "cam_time_sync get save path failed !!!");
        break;
      case SAVE_PATH_STOPPED:
        throw SetupStopped("stopped while waiting for the device manager");
    }

    if (!fp_log)
    {
      // A new file, never over an earlier one: a camera started again within the same second
      // writes "<name>_2.log" beside its earlier log. None when it cannot be made: the driver runs
      // without.
      double ep[6] = {0, 0, 0, 0, 0, 0};
      timeget(ep);
      fp_log = open_new_log(logFileName, sizeof logFileName, work_dir.c_str(), node_name.c_str(), ep, ".log", "w");
      if (!fp_log && !logFileName[0])
      {
        fprintf(stderr, "%s: the log file's name in \"%s\" would be longer than %d characters, running without a log\n",
                node_name.c_str(), work_dir.c_str(), LOG_FILE_NAME_SIZE - 1);
      }
    }
    cam_sync().log.start(fp_log);  // nothing without a log

    pub_stat = nh_.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);
    cam_sync().curr_image_seq = 0;

    cam_sync().camera_id_ = camera_id;
    cam_sync().min_camera_delay_ = min_delay;
    cam_sync().max_camera_delay_ = max_delay;
    if (sync_with_ros_ == 0)
    {
      cam_sync().feed_ring_from_ros_ = false;
      cam_sync().start_queue_thread();  // says itself why when it cannot start
    }
    else
    {
      // Trigger records from "/cam_sync_ros_msg" (a camera on another computer than the trigger
      // listener), through the same age rule into the same ring.
      cam_sync().feed_ring_from_ros_ = true;
      sub_sync = nh_.subscribe("/cam_sync_ros_msg", 100, &CamSync::cam_sync_ros_msg_handler, &cam_sync(),
                               ros::TransportHints().tcpNoDelay());
    }

    must(GXRegisterCaptureCallback(dev_handle_, nullptr, onFrameCB),
         "GXRegisterCaptureCallback(dev_handle_, nullptr, onFrameCB) == GX_STATUS_SUCCESS", serial);
    callback_on_ = true;
    must(GXStreamOn(dev_handle_), "GXStreamOn(dev_handle_) == GX_STATUS_SUCCESS", serial);
    stream_on_ = true;

    writeConfig();

    for (int i = 0; i < 3; i++)
    {
      publish_status(kStatusStarted);
      if (i < 2)
      {
        usleep(5000);
      }
    }
  }
  catch (...)
  {
    release();
    throw;
  }
}

LensDriver::~LensDriver() { release(); }

void LensDriver::release()
{
  if (stream_on_)
  {
    GXStreamOff(dev_handle_);
    stream_on_ = false;
  }
  if (callback_on_)
  {
    GXUnregisterCaptureCallback(dev_handle_);
    callback_on_ = false;
  }
  if (dev_handle_)
  {
    GXCloseDevice(dev_handle_);
    dev_handle_ = nullptr;
  }
  if (lib_open_)
  {
    GXCloseLib();
    lib_open_ = false;
  }
  // No frame comes any more: the trigger records and the driver's topics end with the camera,
  // before the client library's globals go at the process's end.
  cam_sync().stop_queue_thread();
  queue_claim_.release();
  sub_sync.shutdown();
  pub_stat.shutdown();
  pub_ = image_transport::CameraPublisher();

  // What was dropped along the way, each said once when it began.
  if (const uint64_t n = convert_failures.load())
  {
    fprintf(stderr, "%s: %lu frames dropped: colour conversion failed\n", node_name.c_str(),
            static_cast<unsigned long>(n));
  }
  if (const uint64_t n = callback_errors.load())
  {
    fprintf(stderr, "%s: %lu frames dropped: an error in the frame callback\n", node_name.c_str(),
            static_cast<unsigned long>(n));
  }
  if (const uint64_t n = cam_sync().records_outside_ros_time())
  {
    printf(" cam_sync_msg_que_handler %lu trigger records dropped: gps time outside the ROS time range\n",
           static_cast<unsigned long>(n));
  }
  // Nothing adds lines any more: the log is written to its last line however long the disk stays
  // away (a write stuck in the kernel would hold the process at its end anyway); meanwhile what
  // still waits is said every 5 s.
  cam_sync().log.stop(
      [](uint64_t waiting)
      {
        if (waiting > 0)
        {
          printf("%s: the log %s: %lu lines still wait for the disk\n", node_name.c_str(), logFileName,
                 static_cast<unsigned long>(waiting));
        }
        else
        {
          printf("%s: the log %s: the lines that waited for the disk are written\n", node_name.c_str(), logFileName);
        }
      });
}

void LensDriver::writeConfig()
{
  bool exposure_auto, gain_auto, black_auto, white_auto;
  double exposure_min, exposure_max, exposure_value, gain_min, gain_max, gain_value, black_value, white_value;
  int white_selector;
  ParamReader params(nh_);
  if (hardware_trigger_)
  {
    // The trigger sets the pace; the frame rate written beside it is the parameter's (10 Hz unless set).
    params.get("frame_rate", &frame_rate, 10.0);
  }
  params.get("exposure_auto", &exposure_auto, false)
      .get("exposure_min", &exposure_min, 20.0)
      .get("exposure_max", &exposure_max, 100000.0)
      .get("exposure_value", &exposure_value, 50000.0)
      .get("gain_auto", &gain_auto, false)
      .get("gain_min", &gain_min, 0.0)
      .get("gain_max", &gain_max, 24.0)
      .get("gain_value", &gain_value, 0.0)
      .get("black_auto", &black_auto, false)
      .get("black_value", &black_value, 2.0)
      .get("white_auto", &white_auto, false)
      .get("white_selector", &white_selector, 0)
      .get("white_value", &white_value, 1.0);
  if (!params.ok())
  {
    throw SetupError("parameters of the camera's configuration");
  }

  GXSetEnum(dev_handle_, GX_ENUM_ACQUISITION_FRAME_RATE_MODE, GX_ACQUISITION_FRAME_RATE_MODE_ON);
  GXSetFloat(dev_handle_, GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate);
  // Automatic: the limits in the order given, then auto on; manual: auto off, then the value.
  auto auto_or_value = [this](bool on, std::initializer_list<std::pair<GX_FEATURE_ID, double>> limits,
                              GX_FEATURE_ID auto_code, GX_FEATURE_ID value_code, double value)
  {
    if (on)
    {
      for (const auto& limit : limits)
      {
        GXSetFloat(dev_handle_, limit.first, limit.second);
      }
      GXSetEnum(dev_handle_, auto_code, 1);
      return;
    }
    GXSetEnum(dev_handle_, auto_code, 0);
    GXSetFloat(dev_handle_, value_code, value);
  };
  auto_or_value(exposure_auto, {{kExposureAutoMax, exposure_max}, {kExposureAutoMin, exposure_min}}, kExposureAuto,
                kExposureValue, exposure_value);
  auto_or_value(gain_auto, {{kGainAutoMin, gain_min}, {kGainAutoMax, gain_max}}, kGainAuto, kGainValue, gain_value);
  auto_or_value(black_auto, {}, kBlackAuto, kBlackValue, black_value);
  if (white_selector >= 0 && white_selector <= 2)
  {
    GXSetEnum(dev_handle_, kWhiteSelector, white_selector);
  }
  auto_or_value(white_auto, {}, kWhiteAuto, kWhiteValue, white_value);
}

bool LensDriver::chooseCameraModel()
{
  if (hardware_trigger_)
  {
    if (GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON) != GX_STATUS_SUCCESS)
    {
      return false;
    }
    if (GXSetEnum(dev_handle_, GX_ENUM_TRIGGER_ACTIVATION, GX_TRIGGER_ACTIVATION_RISINGEDGE) != GX_STATUS_SUCCESS)
    {
      return false;
    }
  }
  return GXRegisterCaptureCallback(dev_handle_, nullptr, onFrameCB) == GX_STATUS_SUCCESS;
}

namespace
{
// A frame dropped for an exception: said at the first, counted.
void frame_failed(const char* what)
{
  if (callback_errors.fetch_add(1) == 0)
  {
    fprintf(stderr, "%s: a frame was dropped: %s (said once; the count follows when the camera stops)\n",
            node_name.c_str(), what);
  }
}

void take_frame(const GX_FRAME_CALLBACK_PARAM* frame)
{
  if (!frame || frame->status != 0)
  {
    return;
  }
  sensor_msgs::Image& image = LensDriver::image_;
  // A frame of another size than the image set up has rows that would land elsewhere (or past the
  // buffers): dropped, said once.
  if (frame->width != static_cast<int64_t>(image.width) || frame->height != static_cast<int64_t>(image.height) ||
      !frame->img_buf)
  {
    if (!said_frame_too_big.exchange(true))
    {
      fprintf(stderr, "%s: a frame of %d x %d pixels does not match the image of %u x %u, dropped\n", node_name.c_str(),
              frame->width, frame->height, image.width, image.height);
    }
    return;
  }
  const int32_t converted =
      DxRaw8toRGB24(frame->img_buf, LensDriver::img, image.width, image.height, kConvertMethod, kBayerLayout, false);
  if (converted == GX_STATUS_SUCCESS)
  {
    // The conversion packs rows of 3 x width bytes; the image's rows lie step bytes apart.
    const size_t row = 3 * static_cast<size_t>(image.width);
    if (image.step == row)
    {
      memcpy(image.data.data(), LensDriver::img, row * image.height);
    }
    else
    {
      for (size_t y = 0; y < image.height; y++)
      {
        memcpy(image.data.data() + y * image.step, LensDriver::img + y * row, row);
      }
    }
  }

  const ros::Time now = ros::Time::now();
  const double t = now.toSec();
  CamSync& sync = cam_sync();
  // Every frame the camera delivered counts, converted or not: the count is matched against the
  // trigger's sequence number, and a frame left out would move every later one onto the record
  // of the trigger after its own.
  sync.curr_image_seq += 1;
  if (converted != GX_STATUS_SUCCESS)
  {
    // Nothing is published: the image still holds the previous frame's pixels.
    if (convert_failures.fetch_add(1) == 0)
    {
      fprintf(stderr,
              "%s: colour conversion failed (%d), frame %ld dropped (said once; the count follows when the camera "
              "stops)\n",
              node_name.c_str(), converted, static_cast<long>(sync.curr_image_seq));
    }
    sync.log.add(" onFrameCB %.3lf %09ld dropped: colour conversion failed (%d)\n", t,
                 static_cast<long>(sync.curr_image_seq), converted);
    return;
  }
  publish_status(kStatusActive);
  sync.log.add(" onFrameCB %.3lf %09ld\n", t, static_cast<long>(sync.curr_image_seq));
  ros::Time stamp;
  if (!sec_to_ros_time(sync.stamp_frame(node_name, t), &stamp))
  {
    stamp = now;
  }
  image.header.stamp = stamp;
  LensDriver::info_.header.stamp = stamp;
  LensDriver::pub_.publish(image, LensDriver::info_);
}
}  // namespace

void LensDriver::onFrameCB(GX_FRAME_CALLBACK_PARAM* frame)
{
  // Nothing may leave the SDK's capture thread: a frame whose handling throws is dropped.
  try
  {
    take_frame(frame);
  }
  catch (const std::exception& e)
  {
    frame_failed(e.what());
  }
  catch (...)
  {
    frame_failed("an exception of unknown type");
  }
}
}  // namespace lens_driver
