// Test-side view of the camera SDK stand-in: its configuration, the pulse datagram, the sequence
// number that every simulated frame carries in its pixels, and what a test may read back.
//
// Configuration: the environment variable CAMERA_SDK_STANDIN_CONFIG names a text file that
// GXInitLib reads. One entry per line, '#' starts a comment, keys are key=value:
//   library [fail=CALL,...]
//   camera <serial> [pulse_port=P] [delay_ms=40] [jitter_ms=0] [seed=1] [fail=CALL[:0xFEATURE],...]
//                   [bad_status_every=N] [miss_pulse_every=N] [sensor_width=1920] [sensor_height=1200]
// - library fail=: GXInitLib, GXCloseLib or DxRaw8toRGB24 return an error.
// - camera fail=: any call on this camera returns an error (GXOpenDevice, GXSetInt, GXGetInt,
//   GXSetEnum, GXSetFloat, GXRegisterCaptureCallback, GXStreamOn, GXStreamOff,
//   GXUnregisterCaptureCallback, GXCloseDevice); GXSetInt:0x100003EE fails only that feature.
//   A failed feature write changes nothing; failed close calls still release what they own.
// - pulse_port: UDP port on 127.0.0.1 bound while the stream runs. In trigger mode (trigger mode
//   on, source line 0) every pulse datagram exposes one frame, delivered delay_ms (+- a uniform
//   jitter of up to jitter_ms) after the pulse arrived. Otherwise (trigger mode off) frames come at
//   the frame rate last written (10 Hz before any write), numbered 1, 2, 3, ...
// - miss_pulse_every=N: every N-th pulse (N, 2N, ...) exposes no frame.
// - bad_status_every=N: every N-th frame produced (N, 2N, ...) carries STANDIN_FRAME_BAD.
// - sensor_width/sensor_height: the largest region (at most 8192 x 8192); width and height must lie
//   in 1..sensor size, offsets in 0..sensor size - region.
#ifndef CAMERA_SDK_STANDIN_STANDIN_TESTING_H
#define CAMERA_SDK_STANDIN_STANDIN_TESTING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

  // The stand-in's own codes beside GX_STATUS_SUCCESS (the driver only tells success from failure).
  enum
  {
    STANDIN_STATUS_ERROR = -1,         // the call was told to fail, or a system resource failed
    STANDIN_STATUS_NO_CAMERA = -2,     // no simulated camera has this serial number
    STANDIN_STATUS_BAD_ARGUMENT = -5,  // a null pointer, or an open mode other than 0
    STANDIN_STATUS_BAD_HANDLE = -6,
    STANDIN_STATUS_BAD_CALL = -7,  // library not started, or a call that would wait for the calling callback
    STANDIN_STATUS_RANGE = -9,     // a region past the sensor, an unknown trigger value, a frame rate outside 0..1000
  };
  enum
  {
    STANDIN_OPEN_BY_SERIAL = 0,
    STANDIN_ACCESS_EXCLUSIVE = 4,
  };
  // Frame status values.
  enum
  {
    STANDIN_FRAME_GOOD = 0,
    STANDIN_FRAME_BAD = -1,
  };
  // DxRaw8toRGB24's results, method and layouts.
  enum
  {
    STANDIN_CONVERT_OK = 0,
    STANDIN_CONVERT_BAD_ARGUMENT = -101,
    STANDIN_CONVERT_FAILED = -102,  // the call was told to fail
  };
  enum
  {
    STANDIN_CONVERT_BILINEAR = 0,
  };
  enum
  {
    STANDIN_LAYOUT_BG = 1,
    STANDIN_LAYOUT_GB = 2,
    STANDIN_LAYOUT_GR = 3,
    STANDIN_LAYOUT_RG = 4,
  };

// Environment variable naming the configuration file.
#define STANDIN_CONFIG_ENV "CAMERA_SDK_STANDIN_CONFIG"

  // The pulse datagram: ASCII "$PULSE,<seq>\r\n", seq the trigger's sequence number in decimal.
  // Writes it NUL-terminated into buf; its length without the NUL, or 0 when it does not fit.
  size_t standin_format_pulse(char* buf, size_t size, int64_t seq);
  // 1 and *seq when data[0..len) is a pulse datagram, 0 otherwise.
  int standin_parse_pulse(const char* data, size_t len, int64_t* seq);

  // Each raw frame carries the low 32 bits of its sequence number (the exposing pulse's, or the
  // free-run count) in 34 blocks of 8 x 8 uniform pixels, left to right then top to bottom from the
  // top-left corner (width / 8 blocks per row): two marker blocks (levels 240 and 16), then the 32
  // bits, most significant first (level 200 for 1, 56 for 0). Needs width / 8 x height / 8 >= 34.
  enum
  {
    STANDIN_SEQ_BLOCK = 8,
    STANDIN_SEQ_BLOCKS = 34,
  };
  // Reads the number back from an RGB24 image (rows of step bytes, step >= 3 x width), also after
  // the colour conversion: 1 and *seq when the markers are found, 0 otherwise.
  int standin_decode_seq(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t step, uint32_t* seq);

  // The feature writes of a camera since GXInitLib, in order (failed ones included).
  typedef enum
  {
    STANDIN_WRITE_INT = 1,
    STANDIN_WRITE_ENUM = 2,
    STANDIN_WRITE_FLOAT = 3,
  } STANDIN_WRITE_KIND;
  typedef struct
  {
    STANDIN_WRITE_KIND kind;
    int32_t feature;
    int64_t int_value;   // GXSetInt, GXSetEnum
    double float_value;  // GXSetFloat
    int32_t status;      // what the call returned
  } STANDIN_FEATURE_WRITE;
  // Copies up to max writes of the camera into out; returns how many there are in all.
  size_t standin_feature_writes(const char* serial, STANDIN_FEATURE_WRITE* out, size_t max);

  // Counts of a camera since GXInitLib.
  typedef struct
  {
    uint64_t pulses;         // pulse datagrams received
    uint64_t bad_pulses;     // datagrams that were not pulses
    uint64_t missed_pulses;  // pulses that exposed no frame
    uint64_t frames;         // frames produced (delivered or not)
    uint64_t bad_frames;     // frames with a nonzero status
    uint64_t callbacks;      // callback calls made
  } STANDIN_COUNTERS;
  // 1 and *out for a configured camera, 0 otherwise.
  int standin_counters(const char* serial, STANDIN_COUNTERS* out);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_SDK_STANDIN_STANDIN_TESTING_H
