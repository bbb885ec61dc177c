// The camera SDK as the camera driver uses it: exactly the calls, codes and records the driver
// relies on. The driver includes only this header. The library behind it is chosen when building
// (CMake cache variable LENS_DRIVER_CAMERA_SDK): on the rig the vendor's library, on a machine
// without cameras the stand-in of our test tooling (package camera_sdk_standin), which implements
// these declarations over simulated cameras described by the file named in
// CAMERA_SDK_STANDIN_CONFIG (see camera_sdk_standin/standin_testing.h).
#ifndef CAMERA_SDK_CAMERA_SDK_H
#define CAMERA_SDK_CAMERA_SDK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

  // Result of every call: GX_STATUS_SUCCESS (0) on success, a negative code otherwise.
  typedef int32_t GX_STATUS;
  enum
  {
    GX_STATUS_SUCCESS = 0,
  };

  // An open camera; null until GXOpenDevice fills it.
  typedef void* GX_DEV_HANDLE;

  // Opening a camera: content points to its NUL-terminated serial number; open mode 0 opens by
  // serial number (the only mode); access mode 4 asks for exclusive access.
  typedef struct GX_OPEN_PARAM
  {
    char* content;
    int32_t open_mode;
    int32_t access_mode;
  } GX_OPEN_PARAM;

  // Feature codes. Integer, enumeration and floating features are written with GXSetInt, GXSetEnum
  // and GXSetFloat; any other code is accepted and kept as it is written.
  typedef int32_t GX_FEATURE_ID;
  enum
  {
    GX_INT_OFFSET_X = 0x100003EC,
    GX_INT_OFFSET_Y = 0x100003ED,
    GX_INT_WIDTH = 0x100003EE,
    GX_INT_HEIGHT = 0x100003EF,
    GX_ENUM_TRIGGER_MODE = 0x30000BBD,
    GX_ENUM_TRIGGER_ACTIVATION = 0x30000BBF,
    GX_ENUM_TRIGGER_SOURCE = 0x30000BC5,
    GX_ENUM_ACQUISITION_FRAME_RATE_MODE = 0x30000BCE,
    GX_FLOAT_ACQUISITION_FRAME_RATE = 0x20000BCF,
  };

  // Enumeration values.
  enum
  {
    GX_TRIGGER_MODE_OFF = 0,
    GX_TRIGGER_MODE_ON = 1,
  };
  enum
  {
    GX_TRIGGER_SOURCE_SOFTWARE = 0,
    GX_TRIGGER_SOURCE_LINE0 = 1,
  };
  enum
  {
    GX_TRIGGER_ACTIVATION_RISINGEDGE = 1,
  };
  enum
  {
    GX_ACQUISITION_FRAME_RATE_MODE_ON = 1,
  };

  // One frame as the capture callback receives it: status 0 is a good frame, any other value a
  // failed one; img_buf holds width x height raw 8-bit Bayer pixels (red at the top left, layout 4),
  // valid only during the callback.
  typedef struct GX_FRAME_CALLBACK_PARAM
  {
    void* user_param;  // the pointer given to GXRegisterCaptureCallback
    int32_t status;
    const void* img_buf;
    int32_t width;
    int32_t height;
  } GX_FRAME_CALLBACK_PARAM;

  // Called on the library's capture thread, one frame at a time, while the stream runs.
  typedef void (*GX_CAPTURE_CALLBACK)(GX_FRAME_CALLBACK_PARAM* frame);

  GX_STATUS GXInitLib(void);
  // Joins every capture thread and closes every device and socket, also when told to fail.
  GX_STATUS GXCloseLib(void);
  GX_STATUS GXOpenDevice(GX_OPEN_PARAM* open_param, GX_DEV_HANDLE* handle);
  // Stops the stream of the device and releases it, also when told to fail.
  GX_STATUS GXCloseDevice(GX_DEV_HANDLE handle);
  GX_STATUS GXSetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value);
  GX_STATUS GXGetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t* value);
  GX_STATUS GXSetEnum(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value);
  GX_STATUS GXSetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double value);
  GX_STATUS GXRegisterCaptureCallback(GX_DEV_HANDLE handle, void* user_param, GX_CAPTURE_CALLBACK callback);
  // Waits for a callback under way to end; no callback runs after it returns.
  GX_STATUS GXUnregisterCaptureCallback(GX_DEV_HANDLE handle);
  GX_STATUS GXStreamOn(GX_DEV_HANDLE handle);
  // Waits for a callback under way to end and joins the capture thread.
  GX_STATUS GXStreamOff(GX_DEV_HANDLE handle);

  // Colour conversion of raw 8-bit Bayer frames: 0 on success, a negative code otherwise.
  // method 0 is bilinear interpolation (the only one). layout names the colour of the 2 x 2 filter
  // cell, top-left pixel first: 1 B G / G R, 2 G B / R G, 3 G R / B G, 4 R G / G B.
  // Converts width x height raw pixels into width x height x 3 bytes at rgb, in the byte order
  // R, G, B (an image encoding of "rgb8"), rows packed. flip true turns the image upside down.
  int32_t DxRaw8toRGB24(const void* raw, void* rgb, uint32_t width, uint32_t height, int32_t method, int32_t layout,
                        bool flip);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_SDK_CAMERA_SDK_H
