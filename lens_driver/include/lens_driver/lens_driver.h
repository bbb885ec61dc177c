// The camera driver: drives one camera through the camera SDK and publishes its frames as ROS
// images stamped with the GPS time of the trigger pulse that exposed them.
//
// The constructor opens and sets up the camera (region, trigger on line 0 or free-run frame rate,
// exposure, gain, black level, white balance), opens the driver's text log in the run directory's
// log/ folder (a new file, never over an earlier one) with its writer thread, starts the
// trigger-record queue thread, registers the frame callback, starts the stream and announces the
// camera on "/device_status_ros_msg". From then on the SDK's capture thread calls onFrameCB for
// every frame: colour conversion, status "active", stamping (lens_driver::CamSync) and publication
// of the image with the camera information. A frame that cannot be converted is dropped but
// counted; no exception leaves onFrameCB.
//
// All frame data and all synchronisation state are static: a process drives one camera and holds
// one LensDriver at a time.
#ifndef LENS_DRIVER_LENS_DRIVER_H
#define LENS_DRIVER_LENS_DRIVER_H

#include <camera_sdk/camera_sdk.h>
#include <image_transport/image_transport.h>
#include <lens_driver/camera_claim.h>
#include <ros/node_handle.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lens_driver
{
// Thrown by the constructor when the camera cannot be set up: a failed SDK set-up call (what() is
// its condition text, e.g. "GXInitLib() == GX_STATUS_SUCCESS"; the line on standard error adds the
// serial number, the value written and the SDK's status), input the driver refuses (a serial
// number too long, a step below three times the width), a parameter of the wrong type, or one it
// cannot run with (camera_id outside 0-7 in trigger mode, frame_rate of 0 or less in free run,
// min_camera_delay above max_camera_delay; refused before anything is opened), or a trigger queue
// that another camera node reads already (see the constructor). The line saying so is on standard
// error already, and what was opened has been released.
class SetupError : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the constructor when a stop (SIGINT/SIGTERM through the run flag) ends its wait for
// the device manager; what was opened has been released. Not a failure: the node ends with 0.
class SetupStopped : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t SERIAL_NUMBER_SIZE = 64;  // characters of the open parameter's copy, NUL included

class LensDriver
{
 public:
  // Sets up the camera with the serial number serial: region width x height at (offset_x,
  // offset_y), images of step bytes per row (at least 3 x width) in encoding (the data are
  // always R, G, B bytes), hardware trigger on line 0 (hardware_trigger) or free run at the
  // parameter frame_rate. Throws SetupError or SetupStopped (see above).
  //
  // A driver that reads its trigger records from its camera's queue (sync_with_ros 0, camera_id 0
  // to 7) holds that queue for as long as it lives: a second one on the same queue on this machine
  // is refused before it opens the camera, with one line on standard error,
  //   "<node> error, camera_id <id>: trigger queue 0x<key> is already taken by camera node <holder>;
  //    each camera needs a camera_id of its own"
  // (each would otherwise get half of the records).
  LensDriver(const ros::NodeHandle& nh, image_transport::CameraPublisher& pub, sensor_msgs::CameraInfo info,
             uint32_t height, uint32_t width, uint32_t step, uint32_t offset_x, uint32_t offset_y,
             const std::string& encoding, const std::string& serial, const bool& hardware_trigger);
  // Stops the stream, closes the camera and the SDK, ends the queue thread and the driver's
  // topics. No frame is published after it.
  ~LensDriver();
  LensDriver(const LensDriver&) = delete;
  LensDriver& operator=(const LensDriver&) = delete;

  // The SDK's frame callback (capture thread; user parameter null).
  static void onFrameCB(GX_FRAME_CALLBACK_PARAM* frame);

  // Reads the exposure, gain, black-level and white-balance parameters and writes them, with the
  // frame-rate mode and rate, to the camera; no result is examined. Throws SetupError when a
  // parameter has the wrong type.
  void writeConfig();

  // Applies the hardware trigger again (trigger flag true) and registers the frame callback again.
  // False when a trigger write or the registration fails.
  bool chooseCameraModel();

  static uint8_t* img;                           // colour conversion buffer, height x step bytes
  static sensor_msgs::Image image_;              // the published image; the node program sets its frame id
  static image_transport::CameraPublisher pub_;  // where frames go
  static sensor_msgs::CameraInfo info_;          // republished with every frame

 private:
  // Undoes what the constructor did so far (stream, callback, camera, SDK, queue thread, topics).
  void release();
  // Takes the trigger queue of camera_id (System V key key) for this node, or throws SetupError
  // with the refusal line on standard error when another camera node holds it.
  void claim_trigger_queue(int camera_id, int key);

  GX_DEV_HANDLE dev_handle_ = nullptr;
  ros::NodeHandle nh_;
  double frame_rate = 10.0;  // Hz, the free-run frame rate (written in both trigger modes)
  bool hardware_trigger_;
  bool lib_open_ = false;     // GXInitLib succeeded
  bool callback_on_ = false;  // the frame callback is registered
  bool stream_on_ = false;    // the stream is started
  CameraClaim queue_claim_;   // the trigger queue, while the queue thread reads it
};

}  // namespace lens_driver

#endif  // LENS_DRIVER_LENS_DRIVER_H
