// Module-local helpers of the camera SDK stand-in, reachable by its tests.
#ifndef CAMERA_SDK_STANDIN_STANDIN_DETAIL_H
#define CAMERA_SDK_STANDIN_STANDIN_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace camera_sdk_standin
{
// One simulated camera as the configuration file describes it.
struct CameraConfig
{
  std::string serial;
  int pulse_port = 0;  // 0: no pulse socket
  int delay_ms = 40;
  int jitter_ms = 0;
  uint32_t seed = 1;
  uint64_t bad_status_every = 0;
  uint64_t miss_pulse_every = 0;
  int sensor_width = 1920;
  int sensor_height = 1200;
  // Calls told to fail: name and feature code, or -1 for every feature.
  std::vector<std::pair<std::string, int64_t>> fails;
};

struct Config
{
  std::vector<std::string> library_fails;
  std::vector<CameraConfig> cameras;
};

// Parses the configuration text; false and a reason naming the line when it is malformed.
bool parse_config(const std::string& text, Config* config, std::string* error);

// True while the started library was told to fail DxRaw8toRGB24.
bool convert_fails();

// Fills a raw frame of width x height pixels: a background and the blocks carrying seq.
void paint_frame(uint8_t* raw, uint32_t width, uint32_t height, uint32_t seq);
}  // namespace camera_sdk_standin

#endif  // CAMERA_SDK_STANDIN_STANDIN_DETAIL_H
