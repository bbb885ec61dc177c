#include "common/serial_capture.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_harness/temp_dir.h"
#include "test_harness/wait.h"

namespace
{
using namespace std::chrono_literals;

double process_cpu_seconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A pseudo-terminal stands in for the serial port: the test writes on the master side, the
// loop reads the slave opened by its path as the programs open it. The loop runs on a thread
// of its own; every chunk it hands over is recorded.
class CaptureLoop : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave_, name, sizeof(name)), 0);
    port_ = openserial(name, SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg_);
    ASSERT_NE(port_, nullptr) << msg_;
  }
  void TearDown() override
  {
    stopLoop();
    closeserial(port_);
    if (master_ >= 0)
    {
      close(master_);
    }
    close(slave_);
  }

  void startLoop()
  {
    run_flag_ = 1;
    thread_ = std::thread(
        [this]
        {
          serial_capture_loop(port_, run_flag_, buff_.data(), msg_,
                              [this](const unsigned char* data, int n)
                              {
                                std::lock_guard<std::mutex> g(lock_);
                                chunks_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
                                changed_.notify_all();
                              });
        });
  }
  void stopLoop()
  {
    if (thread_.joinable())
    {
      run_flag_ = 0;
      wake_waits();
      thread_.join();
    }
  }
  void send(const std::string& bytes)
  {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything received so far, once it equals want or a generous deadline has passed.
  std::string receive(const std::string& want)
  {
    std::unique_lock<std::mutex> l(lock_);
    changed_.wait_for(l, 20s, [&] { return joined() == want; });
    return joined();
  }
  std::vector<std::string> chunks()
  {
    std::lock_guard<std::mutex> g(lock_);
    return chunks_;
  }

  int master_ = -1, slave_ = -1;
  serial_t* port_ = nullptr;
  char msg_[SERIAL_READ_BUFFER_SIZE] = "";
  std::vector<unsigned char> buff_ = std::vector<unsigned char>(SERIAL_READ_BUFFER_SIZE);
  std::atomic<unsigned char> run_flag_{0};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;

 private:
  std::string joined() const
  {
    std::string all;
    for (const auto& c : chunks_)
    {
      all += c;
    }
    return all;
  }
};

}  // namespace

TEST(LogFileName, NamesTheFileByDirectoryNodeAndStartTime)
{
  struct Case
  {
    const char* dir;
    const char* node;
    double ep[6];
    const char* want;
  };
  const Case cases[] = {
      {"/data/2024-01-02-03-04-05/gps",
       "/fixport",
       {2024, 1, 2, 3, 4, 5.4},
       "/data/2024-01-02-03-04-05/gps//fixport_2024_01_02_03_04_05.log"},
      {"/home/rig", "/wireport", {2023, 12, 31, 23, 59, 59.6}, "/home/rig//wireport_2023_12_31_23_59_60.log"},
      {"", "/ns/wireport", {1999, 10, 9, 0, 0, 0}, "//ns/wireport_1999_10_09_00_00_00.log"},
  };
  for (const Case& c : cases)
  {
    std::vector<char> out(LOG_FILE_NAME_SIZE, 'x');
    EXPECT_EQ(log_file_name(out.data(), LOG_FILE_NAME_SIZE, c.dir, c.node, c.ep, ".log"), 1) << c.want;
    EXPECT_STREQ(out.data(), c.want);
  }
}

TEST(LogFileName, RefusesAPathThatDoesNotFitInsteadOfCuttingIt)
{
  const double ep[6] = {2024, 1, 2, 3, 4, 5};
  const std::string tail = "//n_2024_01_02_03_04_05.log";  // what follows the directory
  for (size_t total : {size_t(255), size_t(256), size_t(300), size_t(5000)})
  {
    const std::string dir(total - tail.size(), 'd');
    // Exactly LOG_FILE_NAME_SIZE bytes on the heap: AddressSanitizer sees any write past them.
    std::vector<char> out(LOG_FILE_NAME_SIZE, 'x');
    const int fits = log_file_name(out.data(), LOG_FILE_NAME_SIZE, dir.c_str(), "/n", ep, ".log");
    EXPECT_EQ(fits, total <= 255 ? 1 : 0) << total;
    EXPECT_EQ(std::string(out.data()), total <= 255 ? dir + tail : "") << total;
  }
}

TEST(LogFileName, OpenCaptureLogCreatesTheFileOrSaysWhyNot)
{
  const common_testing::TempDir tmp("capture_log");
  const std::filesystem::path dir = tmp.path();

  // Named by the clock reading it keeps in ep0.
  capture_log_t log;
  open_capture_log(&log, dir.c_str(), "/node");
  ASSERT_NE(log.fp_log, nullptr);
  fclose(log.fp_log);
  char want[LOG_FILE_NAME_SIZE];
  ASSERT_EQ(log_file_name(want, LOG_FILE_NAME_SIZE, dir.c_str(), "/node", log.ep0, ".log"), 1);
  EXPECT_STREQ(log.logFileName, want);
  EXPECT_GE(log.ep0[0], 2024);
  EXPECT_EQ(std::filesystem::file_size(want), 0u);

  testing::internal::CaptureStdout();
  const std::string long_dir = dir.string() + "/" + std::string(250, 'd');
  open_capture_log(&log, long_dir.c_str(), "/node");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " error, log file name too long (more than 255 characters), no log is written, work_dir = " +
                     long_dir + "\n");
  EXPECT_EQ(log.fp_log, nullptr);
  EXPECT_STREQ(log.logFileName, "");

  // A directory that does not exist: no file, no message.
  testing::internal::CaptureStdout();
  open_capture_log(&log, (dir / "missing").c_str(), "/node");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.fp_log, nullptr);
}

TEST(LogFileName, ACaptureLogNeverOpensOverAnotherAndHoldsWholeChunks)
{
  const common_testing::TempDir tmp("capture_log_full");
  const std::filesystem::path dir = tmp.path();

  // A second log of the same name (the same node name in the same second): the counter.
  capture_log_t first;
  open_capture_log(&first, dir.c_str(), "/node");
  ASSERT_NE(first.fp_log, nullptr);
  capture_log_t second = first;
  second.fp_log =
      open_new_log(second.logFileName, sizeof(second.logFileName), dir.c_str(), "/node", first.ep0, ".log", "w");
  ASSERT_NE(second.fp_log, nullptr);
  EXPECT_EQ(std::string(second.logFileName),
            std::string(first.logFileName).substr(0, strlen(first.logFileName) - 4) + "_2.log");
  fclose(second.fp_log);

  // Chunks over the file-size limit: whole ones only, the failure said once and the loss counted.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  std::vector<std::string> said;
  RecordWriter writer([&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(write_capture_record(&writer, first.fp_log, "abcd", 4));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_TRUE(write_capture_record(&writer, first.fp_log, "efgh", 4));
  EXPECT_FALSE(write_capture_record(&writer, first.fp_log, "ijkl", 4));
  EXPECT_FALSE(write_capture_record(&writer, first.fp_log, "mnop", 4));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_xfsz);
  EXPECT_TRUE(write_capture_record(&writer, first.fp_log, "qrst", 4));
  EXPECT_FALSE(write_capture_record(&writer, nullptr, "none", 4));  // no log: nothing happens
  fclose(first.fp_log);
  std::ifstream in(first.logFileName);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "abcdefghqrst");
  // Named by the file behind the descriptor (its path without the doubled slash).
  const std::string name = std::filesystem::canonical(first.logFileName).string();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind(" " + name + " write failed, ", 0), 0u) << said[0];
  EXPECT_EQ(said[1], " " + name + " writing again, 2 records lost\n");
}

TEST_F(CaptureLoop, HandsOverEveryChunkUnchangedAsItArrives)
{
  startLoop();
  const std::string first("$GPGGA,1\r\n", 10);
  const std::string second("\0\x01\xff\0 binary\0", 12);
  send(first);
  ASSERT_EQ(receive(first), first);
  send(second);
  ASSERT_EQ(receive(first + second), first + second);
  EXPECT_EQ(chunks(), (std::vector<std::string>{first, second}));
}

TEST_F(CaptureLoop, ChunksNeverExceedTheReadBuffer)
{
  startLoop();
  std::string bytes;
  for (int i = 0; i < 3 * SERIAL_READ_BUFFER_SIZE + 17; i++)
  {
    bytes += static_cast<char>(i * 7 % 256);
  }
  // The terminal takes a few kilobytes at a time; write as it makes room.
  for (size_t at = 0; at < bytes.size();)
  {
    const ssize_t n = write(master_, bytes.data() + at, std::min<size_t>(1024, bytes.size() - at));
    if (n > 0)
    {
      at += static_cast<size_t>(n);
    }
    else
    {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(receive(bytes), bytes);
  for (const auto& c : chunks())
  {
    EXPECT_GE(c.size(), 1u);
    EXPECT_LE(c.size(), static_cast<size_t>(SERIAL_READ_BUFFER_SIZE));
  }
}

// The loop sleeps while nothing arrives, instead of polling the port without pause.
TEST_F(CaptureLoop, AQuietLineCostsAlmostNoProcessorTime)
{
  startLoop();
  send("x");
  ASSERT_EQ(receive("x"), "x");
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double used = process_cpu_seconds() - before;
  EXPECT_LT(used, 0.2) << "processor seconds used in 2 s of silence";
  send("y");
  EXPECT_EQ(receive("xy"), "xy");
}

// A port whose other side went away stays readable without delivering bytes: the loop tries it
// again now and then instead of spinning, and still stops at once.
TEST_F(CaptureLoop, AHungUpPortDoesNotKeepTheProcessorBusy)
{
  startLoop();
  send("z");
  ASSERT_EQ(receive("z"), "z");
  close(master_);
  master_ = -1;
  std::this_thread::sleep_for(200ms);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(process_cpu_seconds() - before, 0.2) << "processor seconds used in 2 s after the hang-up";
  stopLoop();
  EXPECT_EQ(chunks(), std::vector<std::string>{"z"});
}

// The stop handler clears the flag and wakes the wait: SIGTERM ends a capture on a quiet line,
// whichever thread takes the signal.
TEST_F(CaptureLoop, RunSerialCaptureEndsOnASignal)
{
  ASSERT_TRUE(install_stop_run());
  char name[128];
  ASSERT_EQ(ttyname_r(slave_, name, sizeof(name)), 0);
  std::atomic<int> before_loop{0};
  auto capture = std::async(std::launch::async,
                            [&]
                            {
                              return run_serial_capture(
                                  name, [&] { ++before_loop; }, [](const unsigned char*, int) {});
                            });
  // The port is open and the loop about to wait on the quiet line (a signal before the wait ends it
  // all the same).
  common_testing::wait_for([&] { return before_loop.load() != 0; }, 20.0);
  EXPECT_EQ(before_loop.load(), 1);  // the signal below ends the capture either way
  kill(getpid(), SIGTERM);
  ASSERT_EQ(capture.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(capture.get(), 0);
  EXPECT_EQ(before_loop.load(), 1);
  EXPECT_EQ(run_flag.load(), 0);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

TEST(RunSerialCapture, APortThatDoesNotOpenIsReported)
{
  struct Case
  {
    std::string path;
    std::string msg;
  };
  const Case cases[] = {
      {"/dev/null:9601", "bitrate error (9601)"},
      {"/no/such/tty:115200", "device open error (2: No such file or directory)"},
      {std::string(200, 'd'), "device path too long (more than 127 characters)"},
  };
  for (const Case& c : cases)
  {
    bool called = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_serial_capture(
                  c.path, [&] { called = true; }, [&](const unsigned char*, int) { called = true; }),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open serial error, " + c.path + ", msg = " + c.msg + "\n");
    EXPECT_FALSE(called);
  }
}

TEST(CaptureSleep, AWakeUpEndsTheSleepOnlyWhenTheFlagIsCleared)
{
  std::atomic<unsigned char> flag{1};
  // A wake-up while the flag is still set does not shorten the sleep.
  wake_waits();
  const auto t0 = std::chrono::steady_clock::now();
  sleep_while_running(300, flag);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  std::thread stopper(
      [&]
      {
        std::this_thread::sleep_for(100ms);
        flag = 0;
        wake_waits();
      });
  sleep_while_running(600000, flag);  // ends with the stop, not after ten minutes
  stopper.join();
  EXPECT_EQ(flag.load(), 0);
}
