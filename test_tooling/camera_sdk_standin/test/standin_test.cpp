// The simulated cameras: opening, told failures, recorded feature writes, free run, trigger mode
// from pulse datagrams on loopback, and stopping.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <test_harness/ros_graph.h>
#include <test_harness/udp_sender.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_sdk/camera_sdk.h"
#include "camera_sdk_standin/standin_testing.h"

namespace
{
using common_testing::open_descriptors;
using common_testing::wait_for;
using std::chrono::milliseconds;

// Formats a pulse datagram for seq and sends it to port with UdpSender. A failed send is recorded
// as a test failure.
void send_pulse(int port, int64_t seq)
{
  // 40 bytes always hold the datagram: "$PULSE," is 7, an int64 takes at most 20 characters with
  // its sign, then "\r\n" and the terminator, 30 in all. So the format call never returns 0 here.
  char buf[40];
  const size_t n = standin_format_pulse(buf, sizeof(buf), seq);
  EXPECT_TRUE(common_testing::UdpSender(port).send(buf, n));
}

// What the capture callback saw: per frame its status, the thread and the decoded number.
struct Seen
{
  int32_t status;
  // True only when both the conversion and standin_decode_seq succeeded; seq means nothing
  // otherwise.
  bool decoded;
  uint32_t seq;
  // Compared with the test's own thread to show that frames arrive on another thread.
  std::thread::id thread;
};
// g_seen is appended on the capture thread, so every read or write while a stream runs takes this
// mutex.
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;
// Number of on_frame calls in progress: 1 while a callback runs, 0 between them. The stopping test
// uses it to catch GXStreamOff during a callback.
std::atomic<int> g_in_callback{0};
// Milliseconds each on_frame sleeps before recording, which keeps a callback in progress long
// enough to be observed.
std::atomic<int> g_callback_sleep_ms{0};

// Threads of this process.
int thread_count()
{
  // Counts the entries of /proc/self/task, one per thread plus "." and "..". If the directory
  // cannot be opened the result is -2.
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (d && readdir(d))
  {
    ++n;
  }
  if (d)
  {
    closedir(d);
  }
  return n - 2;  // "." and ".."
}

size_t seen_count()
{
  // Locked because the capture thread may be pushing at the same moment.
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen.size();
}

// Converts as the camera driver does (conversion method 0, layout 4, no flip) and decodes.
void on_frame(GX_FRAME_CALLBACK_PARAM* frame)
{
  // Counted up before any work, so a waiter sees the callback as running for its whole length,
  // sleep included.
  ++g_in_callback;
  // Starts undecoded with seq 0; only a good frame that converts and decodes changes them.
  Seen s{frame->status, false, 0, std::this_thread::get_id()};
  if (frame->status == STANDIN_FRAME_GOOD)
  {
    // Widened to size_t before multiplying, so the byte count is computed in size_t.
    std::vector<uint8_t> rgb(static_cast<size_t>(frame->width) * frame->height * 3);
    if (DxRaw8toRGB24(frame->img_buf, rgb.data(), frame->width, frame->height, 0, 4, false) == STANDIN_CONVERT_OK)
    {
      // The step is width * 3 because the rgb buffer is packed, with no padding at the end of a
      // row.
      s.decoded = standin_decode_seq(rgb.data(), frame->width, frame->height, frame->width * 3, &s.seq) == 1;
    }
  }
  // The sleep comes before the record and before the count goes down, so a stop that waits for
  // callbacks also waits for it.
  std::this_thread::sleep_for(milliseconds(g_callback_sleep_ms.load()));
  {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.push_back(s);
  }
  // Counted down only after the push, so a count of 0 means this frame is already in g_seen.
  --g_in_callback;
}

// A callback that tries to stop its own stream: refused, never a deadlock.
GX_DEV_HANDLE g_self_handle = nullptr;
// The statuses of the three calls that stop_from_callback makes from inside its own callback.
std::atomic<int> g_self_status[3];
void stop_from_callback(GX_FRAME_CALLBACK_PARAM*)
{
  g_self_status[0] = GXStreamOff(g_self_handle);
  g_self_status[1] = GXUnregisterCaptureCallback(g_self_handle);
  g_self_status[2] = GXCloseDevice(g_self_handle);
  // Counted after the three calls, so once the test sees at least 1, all three statuses are
  // stored.
  ++g_in_callback;
}

// Each test writes its configuration, starts the library and closes it at the end.
class Standin : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    descriptors_ = open_descriptors();
    // The file name carries the process id, so concurrent test processes do not overwrite each
    // other's configuration.
    path_ = "/tmp/camera_sdk_standin_test_" + std::to_string(getpid()) + ".conf";
    // Cleared without the lock: no stream runs between tests.
    g_seen.clear();
    g_callback_sleep_ms = 0;
    g_in_callback = 0;
  }

  void TearDown() override
  {
    // Its status is ignored because most tests have already closed the library, and a second close
    // is refused with STANDIN_STATUS_BAD_CALL.
    GXCloseLib();
    unsetenv(STANDIN_CONFIG_ENV);
    remove(path_.c_str());
    // Compared with the count taken in SetUp, so each socket or file the library opened must be
    // closed by then.
    EXPECT_EQ(descriptors_, open_descriptors()) << "the library left descriptors open";
  }

  // Writes config to path_, points STANDIN_CONFIG_ENV at it and starts the library. A malformed
  // configuration makes GXInitLib return STANDIN_STATUS_ERROR.
  GX_STATUS start(const std::string& config)
  {
    FILE* f = fopen(path_.c_str(), "w");
    EXPECT_NE(nullptr, f);
    fputs(config.c_str(), f);
    fclose(f);
    setenv(STANDIN_CONFIG_ENV, path_.c_str(), 1);
    return GXInitLib();
  }

  GX_DEV_HANDLE open(const char* serial)
  {
    // Copied because GX_OPEN_PARAM takes a non-const char pointer.
    std::string copy(serial);
    GX_OPEN_PARAM param{&copy[0], STANDIN_OPEN_BY_SERIAL, STANDIN_ACCESS_EXCLUSIVE};
    GX_DEV_HANDLE h = nullptr;
    EXPECT_EQ(GX_STATUS_SUCCESS, GXOpenDevice(&param, &h)) << serial;
    return h;
  }

  // Sets a small region and the mode, registers on_frame and starts the stream.
  void stream(GX_DEV_HANDLE h, bool triggered, double rate = 10.0)
  {
    // A 320 x 16 region keeps each conversion small, yet it is wider and taller than the 272 x 8
    // frame that the image tests decode a sequence number from.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetInt(h, GX_INT_WIDTH, 320));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetInt(h, GX_INT_HEIGHT, 16));
    ASSERT_EQ(GX_STATUS_SUCCESS,
              GXSetEnum(h, GX_ENUM_TRIGGER_MODE, triggered ? GX_TRIGGER_MODE_ON : GX_TRIGGER_MODE_OFF));
    ASSERT_EQ(GX_STATUS_SUCCESS,
              GXSetEnum(h, GX_ENUM_TRIGGER_SOURCE, triggered ? GX_TRIGGER_SOURCE_LINE0 : GX_TRIGGER_SOURCE_SOFTWARE));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_ACQUISITION_FRAME_RATE, rate));
    // Registered before the stream starts, so on_frame receives the first frame.
    ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, nullptr, on_frame));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
  }

  std::string path_;
  int descriptors_ = 0;
};

TEST_F(Standin, OpensConfiguredCamerasBySerialNumberOnly)
{
  std::string serial = "CAM1";
  GX_OPEN_PARAM param{&serial[0], STANDIN_OPEN_BY_SERIAL, STANDIN_ACCESS_EXCLUSIVE};
  GX_DEV_HANDLE h = nullptr;
  // Before GXInitLib every open is refused as a bad call, not as a missing camera.
  EXPECT_EQ(STANDIN_STATUS_BAD_CALL, GXOpenDevice(&param, &h)) << "library not started";

  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera CAM1\ncamera CAM2\n"));
  struct Case
  {
    const char* serial;
    GX_STATUS status;
  } cases[] = {
      {"CAM1", GX_STATUS_SUCCESS},        {"CAM2", GX_STATUS_SUCCESS},
      {"CAM1", STANDIN_STATUS_ERROR},  // open already
      {"CAM3", STANDIN_STATUS_NO_CAMERA}, {"CAM", STANDIN_STATUS_NO_CAMERA},
      {"", STANDIN_STATUS_NO_CAMERA},
  };
  for (const Case& c : cases)
  {
    serial = c.serial;
    param.content = &serial[0];
    h = nullptr;
    EXPECT_EQ(c.status, GXOpenDevice(&param, &h)) << c.serial;
    // A handle is written only on success; h is reset each round so a stale handle cannot pass.
    EXPECT_EQ(c.status == GX_STATUS_SUCCESS, h != nullptr) << c.serial;
  }
  // Any open mode other than opening by serial is refused as a bad argument.
  param.open_mode = 1;
  EXPECT_EQ(STANDIN_STATUS_BAD_ARGUMENT, GXOpenDevice(&param, &h)) << "only opening by serial number";

  // Without a configuration no camera exists; a bad one stops the library from starting.
  GXCloseLib();
  unsetenv(STANDIN_CONFIG_ENV);
  // Without the environment variable the library still starts, but with no cameras.
  ASSERT_EQ(GX_STATUS_SUCCESS, GXInitLib());
  serial = "CAM1";
  param = GX_OPEN_PARAM{&serial[0], STANDIN_OPEN_BY_SERIAL, STANDIN_ACCESS_EXCLUSIVE};
  EXPECT_EQ(STANDIN_STATUS_NO_CAMERA, GXOpenDevice(&param, &h));
  GXCloseLib();
  // An invalid port makes the start fail, and the library stays unstarted, so the open below is a
  // bad call again.
  EXPECT_EQ(STANDIN_STATUS_ERROR, start("camera CAM1 pulse_port=nope\n"));
  EXPECT_EQ(STANDIN_STATUS_BAD_CALL, GXOpenDevice(&param, &h));
}

TEST_F(Standin, EveryNamedCallFailsOnRequest)
{
  using Call = std::function<int32_t(GX_DEV_HANDLE)>;
  struct Case
  {
    const char* fail;
    Call call;
    int32_t status;
  } cases[] = {
      {"GXSetInt", [](GX_DEV_HANDLE h) { return GXSetInt(h, GX_INT_WIDTH, 320); }, STANDIN_STATUS_ERROR},
      {"GXSetInt:0x100003EF", [](GX_DEV_HANDLE h) { return GXSetInt(h, GX_INT_HEIGHT, 16); }, STANDIN_STATUS_ERROR},
      {"GXSetInt:0x100003EF", [](GX_DEV_HANDLE h) { return GXSetInt(h, GX_INT_WIDTH, 320); }, GX_STATUS_SUCCESS},
      {"GXGetInt",
       [](GX_DEV_HANDLE h)
       {
         int64_t v = 0;
         return GXGetInt(h, 0x100007D6, &v);
       },
       STANDIN_STATUS_ERROR},
      {"GXSetEnum", [](GX_DEV_HANDLE h) { return GXSetEnum(h, GX_ENUM_TRIGGER_MODE, 1); }, STANDIN_STATUS_ERROR},
      {"GXSetEnum:0x30000BC5", [](GX_DEV_HANDLE h) { return GXSetEnum(h, GX_ENUM_TRIGGER_SOURCE, 1); },
       STANDIN_STATUS_ERROR},
      {"GXSetEnum:0x30000BC5", [](GX_DEV_HANDLE h) { return GXSetEnum(h, GX_ENUM_TRIGGER_MODE, 1); },
       GX_STATUS_SUCCESS},
      {"GXSetFloat", [](GX_DEV_HANDLE h) { return GXSetFloat(h, GX_FLOAT_ACQUISITION_FRAME_RATE, 5.0); },
       STANDIN_STATUS_ERROR},
      {"GXRegisterCaptureCallback", [](GX_DEV_HANDLE h) { return GXRegisterCaptureCallback(h, nullptr, on_frame); },
       STANDIN_STATUS_ERROR},
      {"GXStreamOn", [](GX_DEV_HANDLE h) { return GXStreamOn(h); }, STANDIN_STATUS_ERROR},
      {"GXStreamOff", [](GX_DEV_HANDLE h) { return GXStreamOff(h); }, STANDIN_STATUS_ERROR},
      {"GXUnregisterCaptureCallback", [](GX_DEV_HANDLE h) { return GXUnregisterCaptureCallback(h); },
       STANDIN_STATUS_ERROR},
      {"GXCloseDevice", [](GX_DEV_HANDLE h) { return GXCloseDevice(h); }, STANDIN_STATUS_ERROR},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.fail);
    // Each case restarts the library with only C1 told to fail; C2, configured without failures,
    // shows that failures are per camera.
    ASSERT_EQ(GX_STATUS_SUCCESS, start(std::string("camera C1 fail=") + c.fail + "\ncamera C2\n"));
    GX_DEV_HANDLE h = open("C1");
    GX_DEV_HANDLE other = open("C2");
    EXPECT_EQ(c.status, c.call(h));
    EXPECT_EQ(GX_STATUS_SUCCESS, c.call(other)) << "another camera is not touched";
    // Closing between cases drops the handles and the configuration, so the next start reads a
    // fresh one.
    EXPECT_EQ(GX_STATUS_SUCCESS, GXCloseLib());
  }

  // The opening and the library's own calls.
  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera C1 fail=GXOpenDevice\n"));
  std::string serial = "C1";
  GX_OPEN_PARAM param{&serial[0], STANDIN_OPEN_BY_SERIAL, STANDIN_ACCESS_EXCLUSIVE};
  GX_DEV_HANDLE h = nullptr;
  // A failed open leaves the handle untouched, still nullptr.
  EXPECT_EQ(STANDIN_STATUS_ERROR, GXOpenDevice(&param, &h));
  EXPECT_EQ(nullptr, h);
  GXCloseLib();

  // A GXInitLib failure makes the start itself fail.
  EXPECT_EQ(STANDIN_STATUS_ERROR, start("library fail=GXInitLib\ncamera C1\n"));
  EXPECT_EQ(STANDIN_STATUS_BAD_CALL, GXOpenDevice(&param, &h)) << "the library did not start";

  uint8_t raw[16] = {};
  uint8_t rgb[48];
  // Library-level failures apply to the conversion and to closing, without any camera.
  ASSERT_EQ(GX_STATUS_SUCCESS, start("library fail=DxRaw8toRGB24,GXCloseLib\n"));
  EXPECT_EQ(STANDIN_CONVERT_FAILED, DxRaw8toRGB24(raw, rgb, 4, 4, 0, STANDIN_LAYOUT_RG, false));
  // The told failure is returned, yet the library is closed all the same: the conversion works
  // again and a second close is a bad call.
  EXPECT_EQ(STANDIN_STATUS_ERROR, GXCloseLib());
  EXPECT_EQ(STANDIN_CONVERT_OK, DxRaw8toRGB24(raw, rgb, 4, 4, 0, STANDIN_LAYOUT_RG, false))
      << "the told failure ends with the library";
  EXPECT_EQ(STANDIN_STATUS_BAD_CALL, GXCloseLib()) << "closed although told to fail";
}

TEST_F(Standin, FeatureWritesAreRecordedInOrder)
{
  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera W1 fail=GXSetFloat:0x20000BC1 sensor_width=640 sensor_height=480\n"));
  GX_DEV_HANDLE h = open("W1");
  EXPECT_EQ(GX_STATUS_SUCCESS, GXSetInt(h, GX_INT_WIDTH, 640));
  // The width already fills the 640-pixel sensor, so an x offset of 8 would end at 648 and is
  // refused with STANDIN_STATUS_RANGE.
  EXPECT_EQ(STANDIN_STATUS_RANGE, GXSetInt(h, GX_INT_OFFSET_X, 8)) << "region past the sensor";
  EXPECT_EQ(GX_STATUS_SUCCESS, GXSetInt(h, 0x100007D6, 8192));
  EXPECT_EQ(GX_STATUS_SUCCESS, GXSetEnum(h, GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON));
  EXPECT_EQ(STANDIN_STATUS_ERROR, GXSetFloat(h, 0x20000BC1, 50000.0));
  EXPECT_EQ(STANDIN_STATUS_RANGE, GXSetFloat(h, GX_FLOAT_ACQUISITION_FRAME_RATE, -1.0));
  EXPECT_EQ(GX_STATUS_SUCCESS, GXSetFloat(h, GX_FLOAT_ACQUISITION_FRAME_RATE, 12.5));
  int64_t value = 0;
  // Reads are not recorded; the list below holds only the seven writes.
  EXPECT_EQ(GX_STATUS_SUCCESS, GXGetInt(h, 0x100007D6, &value)) << "reads are not writes";
  EXPECT_EQ(8192, value);
  EXPECT_EQ(GX_STATUS_SUCCESS, GXGetInt(h, GX_INT_OFFSET_X, &value));
  EXPECT_EQ(0, value) << "a refused write changes nothing";

  const STANDIN_FEATURE_WRITE expected[] = {
      {STANDIN_WRITE_INT, GX_INT_WIDTH, 640, 0, GX_STATUS_SUCCESS},
      {STANDIN_WRITE_INT, GX_INT_OFFSET_X, 8, 0, STANDIN_STATUS_RANGE},
      {STANDIN_WRITE_INT, 0x100007D6, 8192, 0, GX_STATUS_SUCCESS},
      {STANDIN_WRITE_ENUM, GX_ENUM_TRIGGER_MODE, GX_TRIGGER_MODE_ON, 0, GX_STATUS_SUCCESS},
      {STANDIN_WRITE_FLOAT, 0x20000BC1, 0, 50000.0, STANDIN_STATUS_ERROR},
      {STANDIN_WRITE_FLOAT, GX_FLOAT_ACQUISITION_FRAME_RATE, 0, -1.0, STANDIN_STATUS_RANGE},
      {STANDIN_WRITE_FLOAT, GX_FLOAT_ACQUISITION_FRAME_RATE, 0, 12.5, GX_STATUS_SUCCESS},
  };
  const size_t n = sizeof(expected) / sizeof(expected[0]);
  // One slot more than expected, so any extra recorded write would show in the returned count.
  STANDIN_FEATURE_WRITE got[n + 1];
  // Closed before reading, to show the record outlives the camera.
  EXPECT_EQ(GX_STATUS_SUCCESS, GXCloseDevice(h));
  ASSERT_EQ(n, standin_feature_writes("W1", got, n + 1)) << "kept after the camera is closed";
  for (size_t i = 0; i < n; ++i)
  {
    SCOPED_TRACE("write " + std::to_string(i));
    EXPECT_EQ(expected[i].kind, got[i].kind);
    EXPECT_EQ(expected[i].feature, got[i].feature);
    EXPECT_EQ(expected[i].int_value, got[i].int_value);
    EXPECT_EQ(expected[i].float_value, got[i].float_value);
    EXPECT_EQ(expected[i].status, got[i].status);
  }
  // The return value is the total number of writes, not the number copied: 7 here, with a
  // two-entry buffer.
  EXPECT_EQ(n, standin_feature_writes("W1", got, 2)) << "a short buffer gets the first writes";
  EXPECT_EQ(0u, standin_feature_writes("nobody", got, n));
  GXCloseLib();
  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera W1\n"));
  // Restarting the library clears every camera's record.
  EXPECT_EQ(0u, standin_feature_writes("W1", got, n)) << "a new start forgets them";
}

TEST_F(Standin, FreeRunDeliversNumberedFramesAtTheWrittenRate)
{
  for (double rate : {5.0, 50.0})
  {
    SCOPED_TRACE("rate " + std::to_string(rate));
    ASSERT_EQ(GX_STATUS_SUCCESS, start("camera F1\n"));
    g_seen.clear();
    GX_DEV_HANDLE h = open("F1");
    const auto begin = std::chrono::steady_clock::now();
    stream(h, false, rate);
    // About a quarter of a second's frames, however late a loaded machine makes them.
    const size_t want = static_cast<size_t>(rate / 4) + 1;
    ASSERT_TRUE(wait_for([&] { return seen_count() >= want; })) << seen_count();
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // A frame is never early: no more than the rate allows in the time the stream ran.
    const size_t n = seen_count();
    // For example, 50 fps for 0.3 s allows at most 16 frames; more would mean frames came early.
    EXPECT_LE(n, static_cast<size_t>(rate * seconds) + 1);
    for (size_t i = 0; i < n; ++i)
    {
      // Read without the lock because GXStreamOff has returned and, as the stopping test expects,
      // no callback follows it.
      EXPECT_EQ(STANDIN_FRAME_GOOD, g_seen[i].status);
      EXPECT_TRUE(g_seen[i].decoded);
      // In free run the first frame carries sequence number 1 and each later one the next number.
      EXPECT_EQ(i + 1, g_seen[i].seq) << "free run numbers its own frames";
      EXPECT_NE(std::this_thread::get_id(), g_seen[i].thread) << "frames come on the capture thread";
    }
    ASSERT_EQ(GX_STATUS_SUCCESS, GXCloseLib());
  }
}

TEST_F(Standin, TriggerModeExposesOneFramePerPulseWithItsSequenceNumber)
{
  struct Case
  {
    const char* what;
    const char* options;
    std::vector<int64_t> pulses;
    // Frames in order: sequence number, or -1 for a frame with a failure status.
    std::vector<int64_t> frames;
    uint64_t missed;
  } cases[] = {
      {"every pulse", "", {100, 101, 102, 7777, 0x80000005}, {100, 101, 102, 7777, 0x80000005}, 0},
      {"every third pulse missed", "miss_pulse_every=3", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 4, 5, 7}, 2},
      {"every second frame bad", "bad_status_every=2", {11, 12, 13, 14, 15}, {11, -1, 13, -1, 15}, 0},
      {"jitter keeps the order", "delay_ms=30 jitter_ms=25 seed=7", {21, 22, 23, 24}, {21, 22, 23, 24}, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new free port for each case, written into the camera's configuration before the library
    // starts.
    const int port = common_testing::free_settled_port(SOCK_DGRAM);
    ASSERT_EQ(GX_STATUS_SUCCESS, start("camera T1 pulse_port=" + std::to_string(port) + " " + c.options + "\n"));
    g_seen.clear();
    GX_DEV_HANDLE h = open("T1");
    stream(h, true, 1000.0);  // the frame rate does not matter in trigger mode
    // Not a pulse: counted as the one bad pulse every case expects, and it produces no frame.
    EXPECT_TRUE(common_testing::UdpSender(port).send("$TRIG,1\r\n"));
    for (int64_t seq : c.pulses)
    {
      send_pulse(port, seq);
      // Pulses are spaced out so that each arrives separately and in order.
      std::this_thread::sleep_for(milliseconds(15));
    }
    ASSERT_TRUE(wait_for([&] { return seen_count() >= c.frames.size(); }));
    // Every pulse taken in and either exposed or missed: nothing more can come.
    ASSERT_TRUE(wait_for(
        [&]
        {
          STANDIN_COUNTERS k{};
          // With miss_pulse_every=3 and 7 pulses, pulses 3 and 6 are missed: 5 frames plus 2
          // missed make 7. Callbacks at least equal to frames means every frame has been handed
          // over.
          return standin_counters("T1", &k) == 1 && k.pulses == c.pulses.size() &&
                 k.frames + k.missed_pulses >= k.pulses && k.callbacks >= k.frames;
        }));
    ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
    ASSERT_EQ(c.frames.size(), g_seen.size());
    for (size_t i = 0; i < c.frames.size(); ++i)
    {
      SCOPED_TRACE("frame " + std::to_string(i));
      if (c.frames[i] < 0)
      {
        // bad_status_every=2 spoils every second frame: frames 2 and 4 of 5 carry a failure status
        // and are not decoded.
        EXPECT_NE(STANDIN_FRAME_GOOD, g_seen[i].status);
        continue;
      }
      EXPECT_EQ(STANDIN_FRAME_GOOD, g_seen[i].status);
      EXPECT_TRUE(g_seen[i].decoded);
      EXPECT_EQ(static_cast<uint32_t>(c.frames[i]), g_seen[i].seq);
    }
    STANDIN_COUNTERS counters{};
    ASSERT_EQ(1, standin_counters("T1", &counters));
    EXPECT_EQ(c.pulses.size(), counters.pulses);
    EXPECT_EQ(1u, counters.bad_pulses);
    EXPECT_EQ(c.missed, counters.missed_pulses);
    ASSERT_EQ(GX_STATUS_SUCCESS, GXCloseLib());
  }
}

TEST_F(Standin, StoppingWaitsForTheCallbackAndEndsTheFrames)
{
  const int port = common_testing::free_settled_port(SOCK_DGRAM);
  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera S1 pulse_port=" + std::to_string(port) + "\n"));
  GX_DEV_HANDLE h = open("S1");
  // Each callback now lasts at least 50 ms, so the stream off below almost surely arrives while
  // one is running.
  g_callback_sleep_ms = 50;
  // Taken before the stream starts, so the capture thread is not counted.
  const int threads = thread_count();
  stream(h, false, 100.0);
  // Waits until a callback is running, so the stop must wait for it to finish.
  ASSERT_TRUE(wait_for([] { return g_in_callback.load() == 1; }));
  ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(h));
  EXPECT_EQ(0, g_in_callback.load()) << "stream off returned during a callback";
  EXPECT_EQ(threads, thread_count()) << "the capture thread outlives stream off: frames could follow";

  // Pulses to a stopped stream find no socket; a restarted stream takes frames again.
  ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(h));
  ASSERT_TRUE(wait_for([&] { return g_in_callback.load() == 1; }));
  // Unregistering also waits for the running callback but leaves the stream on.
  ASSERT_EQ(GX_STATUS_SUCCESS, GXUnregisterCaptureCallback(h));
  EXPECT_EQ(0, g_in_callback.load()) << "unregistering returned during a callback";
  const size_t after_unregister = seen_count();
  STANDIN_COUNTERS k{};
  ASSERT_EQ(1, standin_counters("S1", &k));
  const uint64_t frames = k.frames, callbacks = k.callbacks;
  // Frames go on without a callback: three more made, none handed to the test.
  ASSERT_TRUE(wait_for([&] { return standin_counters("S1", &k) == 1 && k.frames >= frames + 3; }));
  EXPECT_EQ(callbacks, k.callbacks) << "callbacks after unregistering";
  EXPECT_EQ(after_unregister, seen_count()) << "callbacks after unregistering";

  // Closing the library with the stream running joins the thread and frees the port.
  ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(h, nullptr, on_frame));
  ASSERT_EQ(GX_STATUS_SUCCESS, GXCloseLib());
  EXPECT_EQ(0, g_in_callback.load());
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding the pulse port on loopback succeeds only if the library has closed its socket.
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << "the pulse port is still held";
  close(s);
  EXPECT_EQ(STANDIN_STATUS_BAD_HANDLE, GXStreamOn(h)) << "the handle is gone with the library";

  // S2 has no pulse port, so its stream runs in free run without a socket.
  ASSERT_EQ(GX_STATUS_SUCCESS, start("camera S2\n"));
  g_self_handle = open("S2");
  // stop_from_callback only counts up, so any value of 1 or more means it has run.
  g_in_callback = 0;
  ASSERT_EQ(GX_STATUS_SUCCESS, GXRegisterCaptureCallback(g_self_handle, nullptr, stop_from_callback));
  ASSERT_EQ(GX_STATUS_SUCCESS, GXSetFloat(g_self_handle, GX_FLOAT_ACQUISITION_FRAME_RATE, 100.0));
  ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOn(g_self_handle));
  ASSERT_TRUE(wait_for([] { return g_in_callback.load() >= 1; }));
  // The stream is stopped from outside once the callback's own attempts have been refused.
  ASSERT_EQ(GX_STATUS_SUCCESS, GXStreamOff(g_self_handle));
  for (const auto& status : g_self_status)
  {
    // Each call would have to wait for the callback it was made from, so each is refused as a bad
    // call instead.
    EXPECT_EQ(STANDIN_STATUS_BAD_CALL, status.load()) << "a call that would wait for the calling callback";
  }
}
}  // namespace
