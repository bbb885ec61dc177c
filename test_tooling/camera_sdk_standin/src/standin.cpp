// The simulated cameras of the camera SDK stand-in: library state, devices, features, the capture
// thread with its pulse socket, and the records that tests read back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "camera_sdk/camera_sdk.h"
#include "camera_sdk_standin/standin_testing.h"
#include "standin_detail.h"

namespace camera_sdk_standin
{
namespace
{
using Clock = std::chrono::steady_clock;

// What tests read back about a camera; kept from GXInitLib to the next GXInitLib.
struct Record
{
  // Every feature write is logged here in call order, failed ones included with their status, so
  // tests can check both the order and the outcome of writes.
  std::vector<STANDIN_FEATURE_WRITE> writes;
  // Bumped one field at a time by count() under g_mutex; zero until the capture thread or a pulse
  // touches it.
  STANDIN_COUNTERS counters{};
};

// One open camera, created by GXOpenDevice and owned by g_devices; its address is the handle
// callers receive.
struct Device
{
  // raw is sized for the full sensor, so any region that GXSetInt allows fits in it; a 640 x 480
  // sensor gives 307200 bytes.
  explicit Device(const CameraConfig& c)
      : cfg(c),
        raw(static_cast<size_t>(c.sensor_width) * c.sensor_height),
        width(c.sensor_width),
        height(c.sensor_height)
  {
  }

  const CameraConfig cfg;
  std::vector<uint8_t> raw;  // one frame of the largest region

  // Guards the features below.
  std::mutex mutex;
  // The region starts as the whole sensor; GXSetInt keeps width + offset_x within sensor_width,
  // and the same holds for height.
  int64_t width;
  int64_t height;
  int64_t offset_x = 0;
  int64_t offset_y = 0;
  // The trigger fields and frame_rate are read by capture_loop on every pass, so changes take
  // effect while streaming.
  int64_t trigger_mode = GX_TRIGGER_MODE_OFF;
  int64_t trigger_source = GX_TRIGGER_SOURCE_SOFTWARE;
  double frame_rate = 10.0;
  // Features without a field of their own; GXGetInt reads 0 for a key that was never written.
  std::map<int32_t, int64_t> ints;
  std::map<int32_t, double> floats;

  // Held while the callback runs: taking it waits for a callback under way.
  std::mutex callback_mutex;
  // Read only under callback_mutex, by produce, and changed only under it, so a frame never sees
  // half of a registration.
  GX_CAPTURE_CALLBACK callback = nullptr;
  void* user_param = nullptr;

  // The stream; changed only by the thread that starts and stops it.
  std::thread capture;
  std::atomic<std::thread::id> capture_id{};  // the capture thread's id while it runs
  // Set by stop_stream before it writes wake_fd; capture_loop checks it at the top of each pass
  // and before each frame.
  std::atomic<bool> stop{false};
  // The eventfd that stop_stream writes to end the capture thread's poll; -1 while no stream runs.
  int wake_fd = -1;
  // UDP socket on the loopback pulse port, open only while streaming with a pulse_port set;
  // otherwise -1.
  int sock = -1;
};

std::mutex g_mutex;  // guards everything below
bool g_started = false;
Config g_config;
std::map<std::string, Record> g_records;
std::vector<std::unique_ptr<Device>> g_devices;
// Atomic so DxRaw8toRGB24 can read it without g_mutex; set from the config by GXInitLib and
// cleared by GXCloseLib.
std::atomic<bool> g_convert_fails{false};

// Reads g_config without locking; both callers hold g_mutex. True when the call's name is listed
// in the config's library_fails.
bool library_fails(const char* call)
{
  const auto& f = g_config.library_fails;
  return std::find(f.begin(), f.end(), call) != f.end();
}

// An entry with feature -1 fails the call for any feature; otherwise only for that feature. A call
// made without a feature matches only -1 entries.
bool camera_fails(const CameraConfig& cfg, const char* call, int64_t feature = -1)
{
  for (const auto& f : cfg.fails)
  {
    if (f.first == call && (f.second == -1 || f.second == feature))
    {
      return true;
    }
  }
  return false;
}

// The open device of a handle, or null.
Device* device_of(GX_DEV_HANDLE handle)
{
  // The pointer is handed out after the lock is released.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& d : g_devices)
  {
    if (d.get() == handle)
    {
      return d.get();
    }
  }
  return nullptr;
}

// The start of a call on a camera: the device of handle in *d, or STANDIN_STATUS_BAD_HANDLE;
// STANDIN_STATUS_ERROR when the camera was told to fail this call; GX_STATUS_SUCCESS otherwise.
GX_STATUS enter_call(GX_DEV_HANDLE handle, const char* call, Device** d)
{
  *d = device_of(handle);
  // *d is set even when the call is told to fail, so callers can tell a bad handle from a
  // configured failure.
  if (*d == nullptr)
  {
    return STANDIN_STATUS_BAD_HANDLE;
  }
  return camera_fails((*d)->cfg, call) ? GX_STATUS{STANDIN_STATUS_ERROR} : GX_STATUS{GX_STATUS_SUCCESS};
}

// operator[] creates the serial's record if absent; the member pointer picks which counter to
// bump.
void count(const std::string& serial, uint64_t STANDIN_COUNTERS::*field)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  ++(g_records[serial].counters.*field);
}

void record(const Device& d, STANDIN_WRITE_KIND kind, GX_FEATURE_ID feature, int64_t i, double f, GX_STATUS status)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records[d.cfg.serial].writes.push_back(STANDIN_FEATURE_WRITE{kind, feature, i, f, status});
}

// capture_id holds a default id when no thread runs, which never equals a running thread's id;
// this guards calls made from inside the callback.
bool on_capture_thread(const Device& d) { return d.capture_id.load() == std::this_thread::get_id(); }

// One frame: painted with seq, handed to the callback when one is registered.
void produce(Device& d, uint64_t frame_id, int64_t seq)
{
  // Frames are counted even without a callback. With bad_status_every 3, frame ids 3, 6, 9 are
  // marked bad.
  count(d.cfg.serial, &STANDIN_COUNTERS::frames);
  const bool bad = d.cfg.bad_status_every != 0 && frame_id % d.cfg.bad_status_every == 0;
  if (bad)
  {
    count(d.cfg.serial, &STANDIN_COUNTERS::bad_frames);
  }
  uint32_t w = 0;
  uint32_t h = 0;
  {
    // Only the size is copied under d.mutex; painting runs outside it so feature calls are not
    // held up.
    std::lock_guard<std::mutex> lock(d.mutex);
    w = static_cast<uint32_t>(d.width);
    h = static_cast<uint32_t>(d.height);
  }
  // The sequence number is cut to its low 32 bits, the width of the painted blocks.
  paint_frame(d.raw.data(), w, h, static_cast<uint32_t>(seq));
  // Held through the callback, so unregistering or closing waits for a callback under way to
  // return.
  std::lock_guard<std::mutex> lock(d.callback_mutex);
  if (d.callback == nullptr)
  {
    return;
  }
  GX_FRAME_CALLBACK_PARAM frame{};
  frame.user_param = d.user_param;
  frame.status = bad ? STANDIN_FRAME_BAD : STANDIN_FRAME_GOOD;
  frame.img_buf = d.raw.data();
  frame.width = static_cast<int32_t>(w);
  frame.height = static_cast<int32_t>(h);
  d.callback(&frame);
  // Counted only after the callback returns, so frames minus callbacks shows frames with no
  // callback registered.
  count(d.cfg.serial, &STANDIN_COUNTERS::callbacks);
}

// The capture thread: pulses in trigger mode, the frame rate in free run, until the stream stops.
void capture_loop(Device* dp)
{
  Device& d = *dp;
  // Stored before anything else so calls made from the callback are recognised.
  d.capture_id.store(std::this_thread::get_id());
  // A fixed seed gives the same jitter sequence on every run of a camera.
  std::minstd_rand random(d.cfg.seed);
  // Uniform over -jitter_ms to +jitter_ms inclusive.
  std::uniform_int_distribution<int> jitter(-d.cfg.jitter_ms, d.cfg.jitter_ms);
  struct Pending
  {
    Clock::time_point due;
    int64_t seq;
  };
  std::deque<Pending> pending;  // exposed frames in order; a camera delivers them in order
  // Pulses that arrive while this many frames wait are counted as missed rather than queued.
  const size_t kMaxPending = 256;
  uint64_t pulses = 0;
  uint64_t frame_id = 0;
  // Free-run sequence numbers start at 1 and keep counting across trigger-mode periods.
  int64_t free_count = 0;
  Clock::time_point next_free = Clock::now();
  bool was_free = false;

  while (!d.stop.load())
  {
    bool triggered = false;
    bool free_run = false;
    double rate = 0;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      triggered = d.trigger_mode == GX_TRIGGER_MODE_ON && d.trigger_source == GX_TRIGGER_SOURCE_LINE0;
      free_run = d.trigger_mode == GX_TRIGGER_MODE_OFF;
      rate = d.frame_rate;
    }
    // A frame rate of 0 turns free run off.
    free_run = free_run && rate > 0;
    // 10 fps gives a 100 ms period; outside free run the period is zero and unused.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(free_run ? 1.0 / rate : 0));
    Clock::time_point now = Clock::now();
    // On entering free run the first frame comes one period later, not at once.
    if (free_run && !was_free)
    {
      next_free = now + period;
    }
    was_free = free_run;

    // Sleep until the next frame is due, at most 100 ms so that mode changes are seen.
    Clock::time_point wake = now + std::chrono::milliseconds(100);
    if (!pending.empty())
    {
      wake = std::min(wake, pending.front().due);
    }
    if (free_run)
    {
      wake = std::min(wake, next_free);
    }
    // Truncated to whole milliseconds; an overdue wake time gives a negative value that is clamped
    // to 0 below.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    struct pollfd fds[2] = {{d.wake_fd, POLLIN, 0}, {d.sock, POLLIN, 0}};
    // Without a socket only wake_fd is polled.
    const int n = poll(fds, d.sock >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, wait)));
    if (n > 0 && (fds[0].revents & POLLIN))
    {
      // A stop request ends the loop at once; frames still pending are dropped.
      break;
    }
    if (n > 0 && d.sock >= 0 && (fds[1].revents & POLLIN))
    {
      // Longer datagrams are truncated to 64 bytes, and standin_parse_pulse rejects any length of
      // 40 or more.
      char buf[64];
      ssize_t len = 0;
      // MSG_DONTWAIT drains every queued datagram until recv fails with nothing left; an empty
      // datagram yields 0 and counts as a bad pulse.
      while ((len = recv(d.sock, buf, sizeof(buf), MSG_DONTWAIT)) >= 0)
      {
        const Clock::time_point arrived = Clock::now();
        int64_t seq = 0;
        if (!standin_parse_pulse(buf, static_cast<size_t>(len), &seq))
        {
          count(d.cfg.serial, &STANDIN_COUNTERS::bad_pulses);
          continue;
        }
        count(d.cfg.serial, &STANDIN_COUNTERS::pulses);
        // Valid pulses are counted in every mode, though only trigger mode queues a frame.
        if (!triggered)
        {
          continue;  // a pulse on the line exposes nothing outside trigger mode
        }
        // Only pulses seen in trigger mode advance this count; with miss_pulse_every 4, the 4th,
        // 8th and so on are dropped.
        ++pulses;
        if ((d.cfg.miss_pulse_every != 0 && pulses % d.cfg.miss_pulse_every == 0) || pending.size() >= kMaxPending)
        {
          count(d.cfg.serial, &STANDIN_COUNTERS::missed_pulses);
          continue;
        }
        // Delay plus jitter is clamped at 0: delay 20 with jitter -30 makes the frame due on
        // arrival.
        Clock::time_point due = arrived + std::chrono::milliseconds(std::max(0, d.cfg.delay_ms + jitter(random)));
        if (!pending.empty())
        {
          // Due times never go backwards, so jitter cannot reorder frames; each is delivered in
          // pulse order.
          due = std::max(due, pending.back().due);
        }
        pending.push_back(Pending{due, seq});
      }
    }
    now = Clock::now();
    // Every frame already due is delivered on this pass.
    while (!pending.empty() && pending.front().due <= now && !d.stop.load())
    {
      const int64_t seq = pending.front().seq;
      pending.pop_front();
      // frame_id counts triggered and free-run frames alike, so bad_status_every spans both.
      produce(d, ++frame_id, seq);
    }
    if (free_run && now >= next_free && !d.stop.load())
    {
      produce(d, ++frame_id, ++free_count);
      // Adding the period keeps a steady beat despite late wakeups.
      next_free += period;
      if (next_free < now)
      {
        next_free = now + period;  // fell behind: start the beat again
      }
    }
  }
  // Cleared on exit so the id of a finished thread no longer matches.
  d.capture_id.store(std::thread::id());
}

// Stops the capture thread and closes the stream's descriptors; the caller is not that thread.
void stop_stream(Device& d)
{
  // With no thread running there is nothing to do, so stopping twice is harmless.
  if (!d.capture.joinable())
  {
    return;
  }
  // stop is set first so the loop exits even if poll returned for the socket rather than wake_fd.
  d.stop.store(true);
  const uint64_t one = 1;
  if (write(d.wake_fd, &one, sizeof(one)) < 0)
  {
    perror("camera_sdk_standin: eventfd write");
  }
  // Joining also waits for any callback under way, after which the device may be destroyed.
  d.capture.join();
  close(d.wake_fd);
  d.wake_fd = -1;
  if (d.sock >= 0)
  {
    close(d.sock);
    d.sock = -1;
  }
}

GX_STATUS start_stream(Device& d)
{
  // An already running stream is left as it is and reported as success.
  if (d.capture.joinable())
  {
    return GX_STATUS_SUCCESS;
  }
  if (d.cfg.pulse_port != 0)
  {
    // Each camera binds its own port; SO_REUSEADDR lets a port be bound again right after a stream
    // stops.
    d.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.cfg.pulse_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d.sock < 0 || setsockopt(d.sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(d.sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
      fprintf(stderr, "camera_sdk_standin: camera %s cannot bind 127.0.0.1:%d: %s\n", d.cfg.serial.c_str(),
              d.cfg.pulse_port, strerror(errno));
      if (d.sock >= 0)
      {
        close(d.sock);
      }
      d.sock = -1;
      return STANDIN_STATUS_ERROR;
    }
  }
  // The eventfd's counter starts at 0, so poll sees it only after stop_stream writes.
  d.wake_fd = eventfd(0, EFD_CLOEXEC);
  if (d.wake_fd < 0)
  {
    if (d.sock >= 0)
    {
      close(d.sock);
    }
    d.sock = -1;
    return STANDIN_STATUS_ERROR;
  }
  // Reset here because a previous stop_stream left it set.
  d.stop.store(false);
  // The thread keeps a raw pointer to d; every path that destroys a device runs stop_stream first,
  // which joins it.
  d.capture = std::thread(capture_loop, &d);
  return GX_STATUS_SUCCESS;
}

bool read_file(const char* path, std::string* text)
{
  std::ifstream in(path);
  if (!in)
  {
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}
}  // namespace

bool convert_fails() { return g_convert_fails.load(); }
}  // namespace camera_sdk_standin

using namespace camera_sdk_standin;

extern "C"
{
  // A second call while started returns success without rereading the config or clearing records.
  GX_STATUS GXInitLib(void)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_started)
    {
      return GX_STATUS_SUCCESS;
    }
    // Defaults apply when the environment variable is unset or empty.
    Config config;
    const char* path = getenv(STANDIN_CONFIG_ENV);
    if (path != nullptr && path[0] != '\0')
    {
      std::string text;
      std::string error;
      if (!read_file(path, &text))
      {
        fprintf(stderr, "camera_sdk_standin: cannot read %s\n", path);
        return STANDIN_STATUS_ERROR;
      }
      if (!parse_config(text, &config, &error))
      {
        fprintf(stderr, "camera_sdk_standin: %s: %s\n", path, error.c_str());
        return STANDIN_STATUS_ERROR;
      }
    }
    // Config and records are replaced before the GXInitLib failure check, so a failing init still
    // clears them but leaves the library stopped.
    g_config = config;
    g_records.clear();
    for (const CameraConfig& c : g_config.cameras)
    {
      // Each configured serial gets an empty record, so queries for it succeed with zero counters
      // and no writes.
      g_records[c.serial];
    }
    if (library_fails("GXInitLib"))
    {
      return STANDIN_STATUS_ERROR;
    }
    g_convert_fails.store(library_fails("DxRaw8toRGB24"));
    g_started = true;
    return GX_STATUS_SUCCESS;
  }

  // Devices are swapped out under g_mutex and stopped without it, because the capture thread's
  // count() and record() take g_mutex and joining under it would deadlock.
  GX_STATUS GXCloseLib(void)
  {
    std::vector<std::unique_ptr<Device>> devices;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_started)
      {
        return STANDIN_STATUS_BAD_CALL;
      }
      devices.swap(g_devices);
      g_started = false;
    }
    for (auto& d : devices)
    {
      // Called from a callback, the thread would join itself; every device is restored and the
      // call refused.
      if (on_capture_thread(*d))
      {
        // Cannot join itself: hand the device back, the library stays open.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& back : devices)
        {
          if (back)
          {
            g_devices.push_back(std::move(back));
          }
        }
        g_started = true;
        return STANDIN_STATUS_BAD_CALL;
      }
    }
    for (auto& d : devices)
    {
      stop_stream(*d);
    }
    // Devices are destroyed only after all their threads are joined.
    devices.clear();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_convert_fails.store(false);
    // Records stay readable after closing until the next GXInitLib.
    return library_fails("GXCloseLib") ? GX_STATUS{STANDIN_STATUS_ERROR} : GX_STATUS{GX_STATUS_SUCCESS};
  }

  GX_STATUS GXOpenDevice(GX_OPEN_PARAM* open_param, GX_DEV_HANDLE* handle)
  {
    if (open_param == nullptr || handle == nullptr || open_param->content == nullptr ||
        open_param->open_mode != STANDIN_OPEN_BY_SERIAL)
    {
      return STANDIN_STATUS_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_started)
    {
      return STANDIN_STATUS_BAD_CALL;
    }
    const CameraConfig* cfg = nullptr;
    // With duplicate serials in the config, the last one wins.
    for (const CameraConfig& c : g_config.cameras)
    {
      if (c.serial == open_param->content)
      {
        cfg = &c;
      }
    }
    if (cfg == nullptr)
    {
      return STANDIN_STATUS_NO_CAMERA;
    }
    // A configured failure is reported before the already-open check.
    if (camera_fails(*cfg, "GXOpenDevice"))
    {
      return STANDIN_STATUS_ERROR;
    }
    for (const auto& d : g_devices)
    {
      if (d->cfg.serial == cfg->serial)
      {
        return STANDIN_STATUS_ERROR;  // opened already: access is exclusive
      }
    }
    g_devices.push_back(std::make_unique<Device>(*cfg));
    *handle = g_devices.back().get();
    return GX_STATUS_SUCCESS;
  }

  // Removed under g_mutex but stopped without it, for the same deadlock reason as GXCloseLib.
  GX_STATUS GXCloseDevice(GX_DEV_HANDLE handle)
  {
    std::unique_ptr<Device> owned;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (auto it = g_devices.begin(); it != g_devices.end(); ++it)
      {
        if (it->get() == handle)
        {
          if (on_capture_thread(**it))
          {
            return STANDIN_STATUS_BAD_CALL;
          }
          owned = std::move(*it);
          g_devices.erase(it);
          break;
        }
      }
    }
    if (!owned)
    {
      return STANDIN_STATUS_BAD_HANDLE;
    }
    stop_stream(*owned);
    // A configured failure still closes and destroys the device; the status only reports failure.
    return camera_fails(owned->cfg, "GXCloseDevice") ? GX_STATUS{STANDIN_STATUS_ERROR} : GX_STATUS{GX_STATUS_SUCCESS};
  }

  // No enter_call here: a configured failure may name one feature, and even failed writes are
  // recorded.
  GX_STATUS GXSetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value)
  {
    Device* d = device_of(handle);
    if (d == nullptr)
    {
      return STANDIN_STATUS_BAD_HANDLE;
    }
    GX_STATUS status = GX_STATUS_SUCCESS;
    if (camera_fails(d->cfg, "GXSetInt", feature))
    {
      status = STANDIN_STATUS_ERROR;
    }
    else
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      switch (feature)
      {
        case GX_INT_WIDTH:
          // Width is checked against the current offset: with a 640 sensor and offset_x 100, width
          // may be at most 540, so order matters when moving a region.
          status = value >= 2 && value + d->offset_x <= d->cfg.sensor_width ? GX_STATUS{GX_STATUS_SUCCESS}
                                                                            : GX_STATUS{STANDIN_STATUS_RANGE};
          d->width = status == GX_STATUS_SUCCESS ? value : d->width;
          break;
        case GX_INT_HEIGHT:
          status = value >= 2 && value + d->offset_y <= d->cfg.sensor_height ? GX_STATUS{GX_STATUS_SUCCESS}
                                                                             : GX_STATUS{STANDIN_STATUS_RANGE};
          d->height = status == GX_STATUS_SUCCESS ? value : d->height;
          break;
        case GX_INT_OFFSET_X:
          status = value >= 0 && value + d->width <= d->cfg.sensor_width ? GX_STATUS{GX_STATUS_SUCCESS}
                                                                         : GX_STATUS{STANDIN_STATUS_RANGE};
          d->offset_x = status == GX_STATUS_SUCCESS ? value : d->offset_x;
          break;
        case GX_INT_OFFSET_Y:
          status = value >= 0 && value + d->height <= d->cfg.sensor_height ? GX_STATUS{GX_STATUS_SUCCESS}
                                                                           : GX_STATUS{STANDIN_STATUS_RANGE};
          d->offset_y = status == GX_STATUS_SUCCESS ? value : d->offset_y;
          break;
        default:
          // Other features are stored without any range check.
          d->ints[feature] = value;
      }
    }
    // Recorded with its status whether or not the write took effect.
    record(*d, STANDIN_WRITE_INT, feature, value, 0, status);
    return status;
  }

  // Reads are not recorded; features never written read back as 0.
  GX_STATUS GXGetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t* value)
  {
    Device* d = device_of(handle);
    if (d == nullptr)
    {
      return STANDIN_STATUS_BAD_HANDLE;
    }
    if (value == nullptr)
    {
      return STANDIN_STATUS_BAD_ARGUMENT;
    }
    if (camera_fails(d->cfg, "GXGetInt", feature))
    {
      return STANDIN_STATUS_ERROR;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    switch (feature)
    {
      case GX_INT_WIDTH:
        *value = d->width;
        break;
      case GX_INT_HEIGHT:
        *value = d->height;
        break;
      case GX_INT_OFFSET_X:
        *value = d->offset_x;
        break;
      case GX_INT_OFFSET_Y:
        *value = d->offset_y;
        break;
      default:
      {
        const auto it = d->ints.find(feature);
        *value = it == d->ints.end() ? 0 : it->second;
      }
    }
    return GX_STATUS_SUCCESS;
  }

  GX_STATUS GXSetEnum(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value)
  {
    Device* d = device_of(handle);
    if (d == nullptr)
    {
      return STANDIN_STATUS_BAD_HANDLE;
    }
    GX_STATUS status = GX_STATUS_SUCCESS;
    if (camera_fails(d->cfg, "GXSetEnum", feature))
    {
      status = STANDIN_STATUS_ERROR;
    }
    else
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      // Trigger mode and source accept only 0 and 1; other enums go into ints, where GXGetInt
      // reads them back.
      if ((feature == GX_ENUM_TRIGGER_MODE || feature == GX_ENUM_TRIGGER_SOURCE) && value != 0 && value != 1)
      {
        status = STANDIN_STATUS_RANGE;
      }
      else if (feature == GX_ENUM_TRIGGER_MODE)
      {
        d->trigger_mode = value;
      }
      else if (feature == GX_ENUM_TRIGGER_SOURCE)
      {
        d->trigger_source = value;
      }
      else
      {
        d->ints[feature] = value;
      }
    }
    record(*d, STANDIN_WRITE_ENUM, feature, value, 0, status);
    return status;
  }

  // Non-finite values are rejected for every feature; the frame rate must lie in 0..1000, and 0
  // stops free run.
  GX_STATUS GXSetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double value)
  {
    Device* d = device_of(handle);
    if (d == nullptr)
    {
      return STANDIN_STATUS_BAD_HANDLE;
    }
    GX_STATUS status = GX_STATUS_SUCCESS;
    if (camera_fails(d->cfg, "GXSetFloat", feature))
    {
      status = STANDIN_STATUS_ERROR;
    }
    else if (!std::isfinite(value) || (feature == GX_FLOAT_ACQUISITION_FRAME_RATE && (value < 0 || value > 1000)))
    {
      status = STANDIN_STATUS_RANGE;
    }
    else
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      if (feature == GX_FLOAT_ACQUISITION_FRAME_RATE)
      {
        d->frame_rate = value;
      }
      // The frame rate lands in both frame_rate and the floats map.
      d->floats[feature] = value;
    }
    record(*d, STANDIN_WRITE_FLOAT, feature, 0, value, status);
    return status;
  }

  // Checks run in order: bad handle, null callback, configured failure, then a call from the
  // capture thread.
  GX_STATUS GXRegisterCaptureCallback(GX_DEV_HANDLE handle, void* user_param, GX_CAPTURE_CALLBACK callback)
  {
    Device* d = nullptr;
    const GX_STATUS entered = enter_call(handle, "GXRegisterCaptureCallback", &d);
    if (d == nullptr)
    {
      return entered;
    }
    if (callback == nullptr)
    {
      return STANDIN_STATUS_BAD_ARGUMENT;
    }
    if (entered != GX_STATUS_SUCCESS)
    {
      return entered;
    }
    if (on_capture_thread(*d))
    {
      return STANDIN_STATUS_BAD_CALL;
    }
    // Waits for a callback under way, so the new one applies from the next frame.
    std::lock_guard<std::mutex> lock(d->callback_mutex);
    d->callback = callback;
    d->user_param = user_param;
    return GX_STATUS_SUCCESS;
  }

  GX_STATUS GXUnregisterCaptureCallback(GX_DEV_HANDLE handle)
  {
    Device* d = nullptr;
    const GX_STATUS entered = enter_call(handle, "GXUnregisterCaptureCallback", &d);
    if (entered != GX_STATUS_SUCCESS)
    {
      return entered;
    }
    if (on_capture_thread(*d))
    {
      return STANDIN_STATUS_BAD_CALL;  // the callback under way holds the callback lock
    }
    // Once this lock is taken no callback is running, so after return the old callback is never
    // called again.
    std::lock_guard<std::mutex> lock(d->callback_mutex);
    d->callback = nullptr;
    d->user_param = nullptr;
    return GX_STATUS_SUCCESS;
  }

  GX_STATUS GXStreamOn(GX_DEV_HANDLE handle)
  {
    Device* d = nullptr;
    const GX_STATUS entered = enter_call(handle, "GXStreamOn", &d);
    if (entered != GX_STATUS_SUCCESS)
    {
      return entered;
    }
    return start_stream(*d);
  }

  GX_STATUS GXStreamOff(GX_DEV_HANDLE handle)
  {
    Device* d = nullptr;
    const GX_STATUS entered = enter_call(handle, "GXStreamOff", &d);
    if (entered != GX_STATUS_SUCCESS)
    {
      return entered;
    }
    // Stopping from the callback would make the capture thread join itself.
    if (on_capture_thread(*d))
    {
      return STANDIN_STATUS_BAD_CALL;
    }
    stop_stream(*d);
    return GX_STATUS_SUCCESS;
  }

  // Returns the total number of writes even when more than max; passing a null out gives just the
  // count for sizing a buffer.
  size_t standin_feature_writes(const char* serial, STANDIN_FEATURE_WRITE* out, size_t max)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = serial == nullptr ? g_records.end() : g_records.find(serial);
    if (it == g_records.end())
    {
      return 0;
    }
    const auto& writes = it->second.writes;
    for (size_t i = 0; out != nullptr && i < writes.size() && i < max; ++i)
    {
      out[i] = writes[i];
    }
    return writes.size();
  }

  // Returns 1 with a copy of the counters, or 0 for a null or unknown serial or a null out.
  int standin_counters(const char* serial, STANDIN_COUNTERS* out)
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = serial == nullptr ? g_records.end() : g_records.find(serial);
    if (it == g_records.end() || out == nullptr)
    {
      return 0;
    }
    *out = it->second.counters;
    return 1;
  }

}  // extern "C"
