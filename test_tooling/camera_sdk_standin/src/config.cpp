// The configuration file of the camera SDK stand-in (format in standin_testing.h).
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "standin_detail.h"

namespace camera_sdk_standin
{
namespace
{
// Library fail lists may name only these calls; `known` matches them exactly, so case and spelling
// must agree.
const char* const kLibraryCalls[] = {"GXInitLib", "GXCloseLib", "DxRaw8toRGB24"};
const char* const kCameraCalls[] = {"GXOpenDevice", "GXSetInt",    "GXGetInt",
                                    "GXSetEnum",    "GXSetFloat",  "GXRegisterCaptureCallback",
                                    "GXStreamOn",   "GXStreamOff", "GXUnregisterCaptureCallback",
                                    "GXCloseDevice"};
// The longest serial number a camera entry accepts.
const size_t kMaxSerial = 64;

template <size_t N>
bool known(const char* const (&names)[N], const std::string& name)
{
  for (const char* n : names)
  {
    if (name == n)
    {
      return true;
    }
  }
  return false;
}

// A whole decimal (or 0x hexadecimal) number in [lo, hi].
bool number(const std::string& text, int64_t lo, int64_t hi, int64_t* value)
{
  // Needed because strtoll on an empty string leaves end at the terminator and would accept it as
  // 0.
  if (text.empty())
  {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hexadecimal and also leading-0 octal ("010" is 8); a leading sign or
  // whitespace passes strtoll and is then judged by the range check.
  const long long v = strtoll(text.c_str(), &end, 0);
  // errno catches overflow past long long; the end test rejects trailing text such as "40ms".
  if (errno != 0 || *end != '\0' || v < lo || v > hi)
  {
    return false;
  }
  *value = v;
  return true;
}

// The comma-separated fail list: CALL or, for feature calls, CALL:FEATURE.
bool fail_list(const std::string& text, bool library, std::vector<std::pair<std::string, int64_t>>* fails,
               std::string* why)
{
  std::stringstream items(text);
  std::string item;
  // An empty item such as the middle of "a,,b" becomes an unknown call, but a single trailing
  // comma yields no extra item and is accepted.
  while (std::getline(items, item, ','))
  {
    std::string name = item;
    // -1 stands for the whole call failing rather than one feature.
    int64_t feature = -1;
    const size_t colon = item.find(':');
    if (colon != std::string::npos)
    {
      name = item.substr(0, colon);
      // Library entries never take a feature; for cameras, "GXSetInt:0x100003EE" gives name
      // GXSetInt and feature 0x100003EE.
      if (library || !number(item.substr(colon + 1), 0, 0xFFFFFFFFll, &feature))
      {
        *why = "bad feature in \"" + item + "\"";
        return false;
      }
    }
    if (library ? !known(kLibraryCalls, name) : !known(kCameraCalls, name))
    {
      *why = "unknown call \"" + name + "\"";
      return false;
    }
    fails->emplace_back(name, feature);
  }
  // Rejects "fail=" with nothing after it.
  if (fails->empty())
  {
    *why = "empty fail list";
    return false;
  }
  return true;
}

bool camera_key(const std::string& key, const std::string& value, CameraConfig* cam, std::string* why)
{
  int64_t v = 0;
  bool ok = true;
  if (key == "pulse_port")
  {
    // The comma expression stores the field only when the number parsed and then yields true; on a
    // bad value the field keeps its default.
    ok = number(value, 0, 65535, &v) && ((cam->pulse_port = static_cast<int>(v)), true);
  }
  else if (key == "delay_ms")
  {
    ok = number(value, 0, 60000, &v) && ((cam->delay_ms = static_cast<int>(v)), true);
  }
  else if (key == "jitter_ms")
  {
    ok = number(value, 0, 60000, &v) && ((cam->jitter_ms = static_cast<int>(v)), true);
  }
  else if (key == "seed")
  {
    ok = number(value, 0, 0xFFFFFFFFll, &v) && ((cam->seed = static_cast<uint32_t>(v)), true);
  }
  else if (key == "bad_status_every")
  {
    ok = number(value, 0, INT64_MAX, &v) && ((cam->bad_status_every = static_cast<uint64_t>(v)), true);
  }
  else if (key == "miss_pulse_every")
  {
    ok = number(value, 0, INT64_MAX, &v) && ((cam->miss_pulse_every = static_cast<uint64_t>(v)), true);
  }
  else if (key == "sensor_width")
  {
    ok = number(value, 2, 8192, &v) && ((cam->sensor_width = static_cast<int>(v)), true);
  }
  else if (key == "sensor_height")
  {
    ok = number(value, 2, 8192, &v) && ((cam->sensor_height = static_cast<int>(v)), true);
  }
  else if (key == "fail")
  {
    // Appends to cam->fails, so repeated fail= keys on one line accumulate.
    return fail_list(value, false, &cam->fails, why);
  }
  else
  {
    *why = "unknown key \"" + key + "\"";
    return false;
  }
  if (!ok)
  {
    *why = "bad value of " + key + ": \"" + value + "\"";
  }
  return ok;
}
}  // namespace

bool parse_config(const std::string& text, Config* config, std::string* error)
{
  *config = Config();
  std::stringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n)
  {
    // A '#' anywhere cuts the rest of the line, so no value can contain one.
    const size_t hash = line.find('#');
    if (hash != std::string::npos)
    {
      line.erase(hash);
    }
    std::stringstream words(line);
    std::string kind;
    // Blank and comment-only lines are skipped but still counted, keeping error line numbers equal
    // to file lines.
    if (!(words >> kind))
    {
      continue;
    }
    std::string why;
    CameraConfig cam;
    const bool is_camera = kind == "camera";
    if (is_camera)
    {
      // A serial containing '=' means a key took its place, as in "camera pulse_port=5000".
      if (!(words >> cam.serial) || cam.serial.find('=') != std::string::npos)
      {
        why = "camera without a serial number";
      }
      else if (cam.serial.size() > kMaxSerial)
      {
        why = "serial number longer than 64 characters";
      }
      for (const CameraConfig& other : config->cameras)
      {
        // The why.empty() test keeps the first error found on the line.
        if (why.empty() && other.serial == cam.serial)
        {
          why = "serial number " + cam.serial + " given twice";
        }
      }
    }
    else if (kind != "library")
    {
      why = "unknown entry \"" + kind + "\"";
    }
    std::string word;
    while (why.empty() && words >> word)
    {
      const size_t eq = word.find('=');
      if (eq == std::string::npos)
      {
        why = "\"" + word + "\" is not key=value";
        break;
      }
      const std::string key = word.substr(0, eq);
      const std::string value = word.substr(eq + 1);
      if (is_camera)
      {
        // The return value is not needed: a failure sets why, which ends the loop.
        camera_key(key, value, &cam, &why);
      }
      else if (key == "fail")
      {
        std::vector<std::pair<std::string, int64_t>> fails;
        if (fail_list(value, true, &fails, &why))
        {
          for (const auto& f : fails)
          {
            config->library_fails.push_back(f.first);
          }
        }
      }
      else
      {
        why = "unknown key \"" + key + "\"";
      }
    }
    if (!why.empty())
    {
      *error = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    // A camera is added only after its whole line parsed without error.
    if (is_camera)
    {
      config->cameras.push_back(cam);
    }
  }
  return true;
}
}  // namespace camera_sdk_standin
