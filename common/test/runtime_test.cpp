// The node runtime: stop handling and the waits a stop ends, the stop thread, the work_dir rule,
// log names and the raw log, typed parameters and the save-path call.
#include <common/data_save_path_ros_srv.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_file.h"
#include "common/node_runtime.h"
#include "common/run_flag.h"
#include "test_harness/ros_graph.h"
#include "test_harness/temp_dir.h"
#include "test_harness/wait.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using common_testing::TempDir;

std::string slurp(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Signals recorded by a stop thread's action.
struct Recorded
{
  std::mutex lock;
  std::vector<int> signals;
  void add(int s)
  {
    std::lock_guard<std::mutex> g(lock);
    signals.push_back(s);
  }
  std::vector<int> get()
  {
    std::lock_guard<std::mutex> g(lock);
    return signals;
  }
  // The signals once there are n of them, or what there is after a generous deadline.
  std::vector<int> waitFor(size_t n)
  {
    common_testing::wait_for([&] { return get().size() >= n; }, 20.0);
    return get();
  }
};
}  // namespace

TEST(WorkDir, EmptyTildeAndXxxMeanHomeAndHomeMustBeSet)
{
  struct Case
  {
    const char* param;
    const char* home;
    bool ok;
    const char* dir;
  } cases[] = {
      {"", "/home/rig", true, "/home/rig"},
      {"~", "/home/rig", true, "/home/rig"},
      {"/xxx", "/home/rig", true, "/home/rig"},
      {"/data", "/home/rig", true, "/data"},
      {"rel/dir/", nullptr, true, "rel/dir/"},
      {"/data", "", true, "/data"},
      {"~/data", "/home/rig", true, "~/data"},
      {"/xxx/", "/home/rig", true, "/xxx/"},
      {"~", nullptr, false, "untouched"},
      {"/xxx", nullptr, false, "untouched"},
      {"", nullptr, false, "untouched"},
      {"~", "", false, "untouched"},
      {"", "", false, "untouched"},
      {"/xxx", "", false, "untouched"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("work_dir \"") + c.param + "\" HOME " + (c.home ? c.home : "unset"));
    std::string dir = "untouched";
    EXPECT_EQ(resolve_work_dir(c.param, c.home, &dir), c.ok);
    EXPECT_EQ(dir, c.dir);
  }
}

TEST(WorkDir, WorkDirFromHomeSaysWhyItCannotBeUsed)
{
  const char* saved = getenv("HOME");
  const std::string home = saved ? saved : "";
  unsetenv("HOME");
  std::string dir = "untouched";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(work_dir_from_home("~", &dir));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "work_dir \"~\" means the home directory, but HOME is not set: set HOME or give work_dir a path\n");
  EXPECT_EQ(dir, "untouched");
  setenv("HOME", "", 1);
  EXPECT_FALSE(work_dir_from_home("", &dir));
  setenv("HOME", "/home/rig", 1);
  EXPECT_TRUE(work_dir_from_home("/xxx", &dir));
  EXPECT_EQ(dir, "/home/rig");
  if (saved)
  {
    setenv("HOME", home.c_str(), 1);
  }
}

TEST(LogFileName, FitsOrIsRefusedWhole)
{
  const epoch ep = {2021, 3, 4, 5, 6, 59.6};
  char buf[LOG_FILE_NAME_SIZE];
  ASSERT_EQ(log_file_name(buf, sizeof(buf), "/d", "boardctl", ep, ".log"), 1);
  EXPECT_STREQ(buf, "/d/boardctl_2021_03_04_05_06_60.log");
  ASSERT_EQ(log_file_name(buf, sizeof(buf), "/d", "/n", ep, ""), 1);
  EXPECT_STREQ(buf, "/d//n_2021_03_04_05_06_60");
  EXPECT_EQ(log_file_name(buf, sizeof(buf), nullptr, "p", ep, ".log"), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(log_file_name(buf, sizeof(buf), "/d", nullptr, ep, ".log"), 0);
  EXPECT_EQ(log_file_name(buf, 0, "/d", "p", ep, ".log"), 0);
  // Exactly the buffer's size on the heap: AddressSanitizer sees any write past it.
  const std::string tail = "/p_2021_03_04_05_06_60.log";
  for (size_t total : {size_t(255), size_t(256), size_t(4000)})
  {
    std::vector<char> out(LOG_FILE_NAME_SIZE, 'x');
    const std::string dir(total - tail.size(), 'd');
    EXPECT_EQ(log_file_name(out.data(), out.size(), dir.c_str(), "p", ep, ".log"), total <= 255 ? 1 : 0);
    EXPECT_EQ(std::string(out.data()), total <= 255 ? dir + tail : "");
  }
}

TEST(RawLog, OpensWithTheFirstRecordAndTellsEachFailureOnce)
{
  TempDir tmp;
  const epoch ep = {2021, 3, 4, 5, 6, 7};
  std::vector<std::pair<RawLog::Event, std::string>> events;
  RawLog log("raw", ".log", "wb", [&](RawLog::Event e, const std::string& text) { events.emplace_back(e, text); });
  EXPECT_EQ(log.fp(), nullptr);

  // A folder that does not exist yet: tried again with every record, the failure told once.
  const std::string dir = tmp.path() + "/later";
  const std::string name = dir + "/raw_2021_03_04_05_06_07.log";
  EXPECT_FALSE(log.write(dir, ep, "a", 1));
  EXPECT_FALSE(log.write(dir, ep, "b", 1));
  ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
  EXPECT_TRUE(log.write(dir, ep, "c\0d", 3));
  EXPECT_TRUE(log.write(dir, ep, "e", 1));
  EXPECT_EQ(slurp(name), std::string("c\0de", 4));
  const std::vector<std::pair<RawLog::Event, std::string>> want = {
      {RawLog::OPENING, name}, {RawLog::OPEN_FAILED, name}, {RawLog::OPENING, name}, {RawLog::OPENING, name}};
  EXPECT_EQ(events, want);

  // A name that does not fit: told once, with the folder.
  events.clear();
  RawLog long_log("raw", ".log", "wb", [&](RawLog::Event e, const std::string& text) { events.emplace_back(e, text); });
  const std::string long_dir = tmp.path() + "/" + std::string(250, 'd');
  EXPECT_FALSE(long_log.write(long_dir, ep, "a", 1));
  EXPECT_FALSE(long_log.write(long_dir, ep, "a", 1));
  EXPECT_EQ(events, (std::vector<std::pair<RawLog::Event, std::string>>{{RawLog::NAME_TOO_LONG, long_dir}}));

  // Without a reporter nothing is said.
  RawLog quiet("q", ".txt", "w");
  EXPECT_TRUE(quiet.write(tmp.path(), ep, "line\n", 5));
  EXPECT_EQ(slurp(tmp.path() + "/q_2021_03_04_05_06_07.txt"), "line\n");
}

// A QueuedLog's write function that the test holds: every write waits until the gate is open;
// what was written, in order.
struct HeldWrites
{
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;  // writes begun
  std::vector<std::string> written;

  QueuedLog::Write write()
  {
    return [this](const void* d, size_t n)
    {
      std::unique_lock<std::mutex> lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      written.emplace_back(static_cast<const char*>(d), n);
      cv.notify_all();
    };
  }
  void release()
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitEntered(int n)
  {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  std::vector<std::string> get()
  {
    std::lock_guard<std::mutex> lock(mu);
    return written;
  }
};

// Opens the gate as a test leaves, a failed check included; declared after the log, so that the
// log's end, which waits for every write, never waits for a gate nobody opens.
struct ReleaseAtEnd
{
  HeldWrites& held;
  ~ReleaseAtEnd() { held.release(); }
};

// While the disk holds the first write, records keep being taken (push never waits for the
// writer); once it lets go, every record is written whole, in the order pushed.
TEST(QueuedLog, AHeldWriteHoldsUpNoPushAndEveryRecordIsWrittenInOrder)
{
  HeldWrites held;
  QueuedLog log(held.write(), 1 << 20);
  const ReleaseAtEnd release_at_end{held};
  std::vector<std::string> pushed;
  for (int i = 0; i < 2000; i++)
  {
    pushed.push_back(std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i));
    if (i == 0)
    {
      ASSERT_TRUE(log.push(pushed[0].data(), pushed[0].size()));
      ASSERT_TRUE(held.waitEntered(1));  // the writer is held in the first write from here on
      continue;
    }
    ASSERT_TRUE(log.push(pushed.back().data(), pushed.back().size())) << i;
  }
  EXPECT_TRUE(held.get().empty());
  held.release();
  log.finish();
  EXPECT_EQ(held.get(), pushed);
  EXPECT_EQ(log.dropped(), 0);
  EXPECT_FALSE(log.push("late", 4));  // finished: nothing more is taken
}

// The queue holds max_bytes, the record being written included: a record beyond that is refused
// and counted, and records are taken again once there is room.
TEST(QueuedLog, ARecordBeyondTheBoundIsRefusedAndCounted)
{
  HeldWrites held;
  QueuedLog log(held.write(), 10);
  const ReleaseAtEnd release_at_end{held};
  EXPECT_TRUE(log.push("aaaa", 4));
  ASSERT_TRUE(held.waitEntered(1));
  EXPECT_TRUE(log.push("bbbb", 4));
  EXPECT_FALSE(log.push("cccc", 4));  // 12 bytes would be waiting
  EXPECT_TRUE(log.push("dd", 2));     // 10 fit
  EXPECT_EQ(log.dropped(), 1);
  held.release();
  ASSERT_TRUE(held.waitEntered(3));
  EXPECT_TRUE(log.push("eeee", 4));
  log.finish();
  EXPECT_EQ(held.get(), (std::vector<std::string>{"aaaa", "bbbb", "dd", "eeee"}));
}

// A disk that does not take the records (frozen) when the log is finished: finish waits for it,
// says every 5 s what waits, and once the disk is back every record is written, in order.
TEST(QueuedLog, FinishWaitsForAFrozenDiskAndSaysWhatWaits)
{
  HeldWrites held;
  QueuedLog log(held.write(), 1 << 20);
  const ReleaseAtEnd release_at_end{held};
  EXPECT_TRUE(log.push("first", 5));
  ASSERT_TRUE(held.waitEntered(1));
  EXPECT_TRUE(log.push("second", 6));
  EXPECT_TRUE(log.push("third", 5));

  std::mutex mu;
  std::condition_variable said_changed;
  std::vector<std::pair<long, size_t>> said;
  auto finished = std::async(std::launch::async,
                             [&]
                             {
                               log.finish(
                                   [&](const QueuedLog::Waiting& w)
                                   {
                                     std::lock_guard<std::mutex> lock(mu);
                                     said.emplace_back(w.records, w.bytes);
                                     said_changed.notify_all();
                                   });
                             });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The one in the write and the two behind it.
    EXPECT_TRUE(said_changed.wait_for(lock, 60s, [&] { return !said.empty(); })) << "finish never said what waits";
    using Said = std::pair<long, size_t>;
    EXPECT_EQ(said.empty() ? Said() : said[0], Said(3, 16));
  }
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout) << "finish gave up";
  EXPECT_TRUE(held.get().empty());

  // The disk comes back: every record lands, and finish says once that they are written.
  held.release();
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(held.get(), (std::vector<std::string>{"first", "second", "third"}));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said.back(), (std::pair<long, size_t>(0, 0)));
  for (size_t i = 0; i + 1 < said.size(); i++)
  {
    EXPECT_GT(said[i].first, 0) << i;
  }
  EXPECT_FALSE(log.push("late", 4));
}

// A log destroyed without finish still writes what is queued (silently) before it goes.
TEST(QueuedLog, DestroyedUnfinishedItWritesWhatIsQueued)
{
  HeldWrites held;
  auto log = std::make_unique<QueuedLog>(held.write(), 1 << 20);
  const ReleaseAtEnd release_at_end{held};
  EXPECT_TRUE(log->push("first", 5));
  ASSERT_TRUE(held.waitEntered(1));
  EXPECT_TRUE(log->push("second", 6));
  auto gone = std::async(std::launch::async, [&] { log.reset(); });
  held.release();
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(held.get(), (std::vector<std::string>{"first", "second"}));
}

TEST(LogName, ANewLogNeverOpensOverAnExistingOne)
{
  TempDir tmp;
  const epoch ep = {2021, 3, 4, 5, 6, 7};
  const std::string usual = tmp.path() + "/raw_2021_03_04_05_06_07.log";
  {
    std::ofstream(usual) << "kept";
  }

  // Eight logs of the same second at once: eight names, the usual one left as it was.
  std::vector<std::future<std::string>> opened;
  for (int i = 0; i < 8; ++i)
  {
    opened.push_back(std::async(std::launch::async,
                                [&]
                                {
                                  char name[LOG_FILE_NAME_SIZE];
                                  FILE* fp =
                                      open_new_log(name, sizeof(name), tmp.path().c_str(), "raw", ep, ".log", "wb");
                                  if (!fp)
                                  {
                                    return std::string();
                                  }
                                  fputs(name, fp);
                                  fclose(fp);
                                  return std::string(name);
                                }));
  }
  std::vector<std::string> names, want;
  for (auto& f : opened)
  {
    names.push_back(f.get());
  }
  for (int i = 2; i <= 9; ++i)
  {
    want.push_back(tmp.path() + "/raw_2021_03_04_05_06_07_" + std::to_string(i) + ".log");
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b)
            { return a.size() != b.size() ? a.size() < b.size() : a < b; });
  EXPECT_EQ(names, want);
  EXPECT_EQ(slurp(usual), "kept");
  for (const std::string& n : want)
  {
    EXPECT_EQ(slurp(n), n);
  }

  // The RawLog tells each name it tries.
  std::vector<std::pair<RawLog::Event, std::string>> events;
  RawLog log("raw", ".log", "wb", [&](RawLog::Event e, const std::string& text) { events.emplace_back(e, text); });
  std::ofstream(tmp.path() + "/raw_2021_03_04_05_06_07_10.log") << "kept";
  std::ofstream(tmp.path() + "/raw_2021_03_04_05_06_07_11.log", std::ios::app);
  EXPECT_TRUE(log.write(tmp.path(), ep, "x", 1));
  const std::string got = tmp.path() + "/raw_2021_03_04_05_06_07_12.log";
  EXPECT_EQ(log.name(), got);
  EXPECT_EQ(slurp(got), "x");
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events.front(), std::make_pair(RawLog::OPENING, usual));
  EXPECT_EQ(events.back(), std::make_pair(RawLog::OPENING, got));

  // A usual name that fits with no room for the counter: nothing is opened over it.
  char name[LOG_FILE_NAME_SIZE];
  const std::string tail = "/p_2021_03_04_05_06_07.log";
  const std::string full_dir =
      tmp.path() + "/" + std::string(LOG_FILE_NAME_SIZE - 1 - tail.size() - tmp.path().size() - 1, 'd');
  ASSERT_EQ(mkdir(full_dir.c_str(), 0775), 0);
  {
    std::ofstream(full_dir + tail) << "kept";
  }
  EXPECT_EQ(open_new_log(name, sizeof(name), full_dir.c_str(), "p", ep, ".log", "w"), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(slurp(full_dir + tail), "kept");
}

// A log that runs out of room (set up by make_full, given back by make_room) keeps whole
// records only, says so once, and counts what it lost when writing works again.
void check_full_log(const std::string& dir, const std::function<void()>& make_room)
{
  const epoch ep = {2021, 3, 4, 5, 6, 7};
  constexpr size_t kLen = 300;
  std::vector<std::string> said;
  RawLog log("raw", ".log", "wb", nullptr, [&](const std::string& line) { said.push_back(line); });
  auto record = [&](int i)
  {
    std::string r(kLen, '.');
    const std::string head = "record " + std::to_string(i);
    r.replace(0, head.size(), head);
    r.back() = '\n';
    return r;
  };
  std::string kept;
  int lost = 0, i = 0;
  for (; i < 100; ++i)
  {
    const std::string r = record(i);
    EXPECT_TRUE(log.write(dir, ep, r.data(), r.size()));
    if (log.writer().failing())
    {
      ++lost;
    }
    else
    {
      kept += r;
    }
  }
  const std::string name = dir + "/raw_2021_03_04_05_06_07.log";
  ASSERT_GT(lost, 1);
  EXPECT_EQ(slurp(name), kept);  // whole records only: every cut one was taken back
  EXPECT_EQ(log.writer().lost(), lost);
  ASSERT_EQ(said.size(), 1u);  // once, however many were lost
  EXPECT_EQ(said[0].rfind(" " + name + " write failed, ", 0), 0u) << said[0];

  make_room();
  for (int end = i + 3; i < end; ++i)
  {
    const std::string r = record(i);
    EXPECT_TRUE(log.append(r.data(), r.size()));
    kept += r;
  }
  EXPECT_EQ(slurp(name), kept);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], " " + name + " writing again, " + std::to_string(lost) + " records lost\n");
  EXPECT_FALSE(log.writer().failing());
}

TEST(RecordWriter, ALogOverItsFileSizeLimitKeepsWholeRecords)
{
  TempDir tmp;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;  // three whole records and a third of one
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  check_full_log(tmp.path(), [&] { setrlimit(RLIMIT_FSIZE, &old); });
  setrlimit(RLIMIT_FSIZE, &old);

  // Lines go out at most once a period while the log keeps failing; with a period of 0, once
  // per failure, with the count so far.
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::string> said;
  RecordWriter w([&](const std::string& line) { said.push_back(line); }, Clock::duration::zero());
  w.set_name("the log");
  FILE* fp = fopen((tmp.path() + "/w").c_str(), "w");
  EXPECT_FALSE(w.write(fp, "0123456789abc", 13));
  EXPECT_FALSE(w.write(fileno(fp), "0123456789abc", 13));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_xfsz);
  EXPECT_TRUE(w.write(fp, "ok", 2));
  fclose(fp);
  EXPECT_EQ(slurp(tmp.path() + "/w"), "ok");
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], std::string(" the log write failed, ") + strerror(EFBIG) +
                         ": records are dropped until writing works again\n");
  EXPECT_EQ(said[1], std::string(" the log write still failing, ") + strerror(EFBIG) + ": 2 records lost so far\n");
  EXPECT_EQ(said[2], " the log writing again, 2 records lost\n");
}

TEST(RecordWriter, ALogOnAFullFilesystemKeepsWholeRecords)
{
  TempDir tmp;
  if (mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=16k") != 0)
  {
    GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << "); the file-size limit test stands in";
  }
  const std::string filler = tmp.path() + "/filler";
  {
    std::ofstream(filler) << std::string(8192, 'f');
  }
  check_full_log(tmp.path(), [&] { unlink(filler.c_str()); });
  umount2(tmp.path().c_str(), MNT_DETACH);
}

// Signals, the stop thread and the waits share the process: one test, in steps.
TEST(Stop, ASignalClearsTheFlagEndsEveryWaitAndEachSignalReachesTheStopThread)
{
  run_flag = 1;
  Recorded before_thread;
  ASSERT_TRUE(install_stop_run());

  // Two waits at once, one for data that never comes and one plain sleep: a signal ends both.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto waiting = std::async(std::launch::async, [&] { return wait_while_running(fds[0], 600000); });
  auto sleeping = std::async(std::launch::async, [] { return sleep_while_running(600000); });
  std::this_thread::sleep_for(100ms);
  kill(getpid(), SIGINT);  // taken before the stop thread exists: carried out once it starts
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(sleeping.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_FALSE(sleeping.get());
  EXPECT_EQ(run_flag.load(), 0);
  EXPECT_FALSE(read_run_flag());

  // One action per signal, in order, also for a signal that comes after an action has ended.
  Recorded actions;
  ASSERT_TRUE(start_stop_thread([&](int s) { actions.add(s); }));
  EXPECT_EQ(actions.waitFor(1), std::vector<int>{SIGINT});
  kill(getpid(), SIGTERM);
  EXPECT_EQ(actions.waitFor(2), (std::vector<int>{SIGINT, SIGTERM}));
  kill(getpid(), SIGINT);
  EXPECT_EQ(actions.waitFor(3), (std::vector<int>{SIGINT, SIGTERM, SIGINT}));

  // Leaving: a signal that comes while the node leaves is still carried out; later ones are
  // ignored, and the process goes on.
  bool left = false;
  finish_stop_thread(
      [&]
      {
        EXPECT_EQ(actions.get().size(), 3u);  // everything before was carried out first
        kill(getpid(), SIGTERM);
        EXPECT_EQ(actions.waitFor(4).size(), 4u);
        left = true;
      });
  EXPECT_TRUE(left);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(actions.get(), (std::vector<int>{SIGINT, SIGTERM, SIGINT, SIGTERM}));
  close(fds[0]);
  close(fds[1]);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

TEST(Stop, WaitsReturnDataAndTimeOutWhileRunning)
{
  run_flag = 1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A wake-up left in the channel by an earlier stop does not end a wait while the flag is set.
  wake_waits();
  const auto t0 = Clock::now();
  EXPECT_EQ(wait_while_running(fds[0], 200), 0);
  EXPECT_GE(Clock::now() - t0, 200ms);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(wait_while_running(fds[0], 600000), 1);
  EXPECT_TRUE(sleep_while_running(10));
  // clear_run_flag wakes a sleeper too.
  auto sleeping = std::async(std::launch::async, [] { return sleep_while_running(600000); });
  std::this_thread::sleep_for(100ms);
  clear_run_flag();
  ASSERT_EQ(sleeping.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
  close(fds[0]);
  close(fds[1]);
  run_flag = 1;
}

namespace
{
// The fields of a /proc/<pid>/status text, by name.
std::map<std::string, std::string> status_fields(const std::string& text)
{
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
  {
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
    {
      const size_t value = line.find_first_not_of(" \t", colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return fields;
}

// A file's text once it is whole (ends in a newline), or "" after a generous deadline.
std::string written_line(const std::string& path)
{
  const auto end = Clock::now() + 20s;
  for (;;)
  {
    const std::string text = slurp(path);
    if ((!text.empty() && text.back() == '\n') || Clock::now() >= end)
    {
      return text;
    }
    std::this_thread::sleep_for(5ms);
  }
}
}  // namespace

TEST(RunShell, TheCommandRunsInAGroupOfItsOwnWithTheStopSignalsAtTheirDefaults)
{
  // The caller ignores SIGINT, SIGPIPE and SIGXFSZ and blocks SIGINT and SIGTERM (as a node does
  // on its threads): none of that reaches the command, and run_shell returns once it has ended.
  TempDir dir;
  struct sigaction ignore = {}, old[3];
  ignore.sa_handler = SIG_IGN;
  const int ignored[] = {SIGINT, SIGPIPE, SIGXFSZ};
  for (int k = 0; k < 3; ++k)
  {
    ASSERT_EQ(sigaction(ignored[k], &ignore, &old[k]), 0);
  }
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &old_mask), 0);
  const int err = run_shell("echo $$ > " + dir.path() + "/sh.pid; cat /proc/self/stat > " + dir.path() +
                                "/stat; cat /proc/self/status > " + dir.path() + "/status",
                            [] { return true; });
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (int k = 0; k < 3; ++k)
  {
    sigaction(ignored[k], &old[k], nullptr);
  }
  ASSERT_EQ(err, 0);
  // Ended and waited for: every file is whole, and the shell is no child of ours any more.
  const pid_t sh = std::stoi(slurp(dir.path() + "/sh.pid"));
  errno = 0;
  EXPECT_EQ(waitpid(sh, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const std::string stat = slurp(dir.path() + "/stat");
  ASSERT_EQ(stat.back(), '\n');
  // pid (comm) state ppid pgrp ...: the group is the shell's, not ours.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, sh);
  EXPECT_NE(pgrp, getpgrp());
  auto status = status_fields(slurp(dir.path() + "/status"));
  ASSERT_EQ(status.count("SigBlk"), 1u);
  ASSERT_EQ(status.count("SigIgn"), 1u);
  EXPECT_EQ(std::stoull(status["SigBlk"], nullptr, 16), 0u);
  const unsigned long long ign = std::stoull(status["SigIgn"], nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ})
  {
    EXPECT_EQ(ign & (1ull << (sig - 1)), 0u) << strsignal(sig);
  }
}

TEST(RunShell, WhenTheCallerStopsWaitingTheWholeGroupIsEnded)
{
  // A command that would run for ten minutes, with a child of its own: once keep_waiting turns
  // false (here as soon as the child runs), the shell and its child get SIGTERM and the shell is
  // waited for.
  TempDir dir;
  const std::string child_pid = dir.path() + "/child.pid";
  int asked = 0;
  const int err = run_shell("echo $$ > " + dir.path() + "/sh.pid; sleep 600 & echo $! > " + child_pid + "; wait",
                            [&]
                            {
                              ++asked;
                              const std::string text = slurp(child_pid);
                              return text.empty() || text.back() != '\n';
                            });
  ASSERT_EQ(err, 0);
  EXPECT_GE(asked, 1);
  const pid_t sh = std::stoi(slurp(dir.path() + "/sh.pid"));
  errno = 0;
  EXPECT_EQ(waitpid(sh, nullptr, WNOHANG), -1);  // reaped by run_shell
  EXPECT_EQ(errno, ECHILD);
  // The shell's child, in the same group, ends too (it is no child of ours: its end is seen in /proc,
  // gone or a zombie once its new parent has not yet waited for it).
  const std::string child = written_line(child_pid);
  ASSERT_FALSE(child.empty());
  const std::string proc = "/proc/" + std::to_string(std::stoi(child)) + "/stat";
  auto ended = [&proc]
  {
    const std::string s = slurp(proc);
    return s.empty() || s.substr(s.rfind(')') + 2, 1) == "Z";
  };
  const auto end = Clock::now() + 20s;
  while (!ended() && Clock::now() < end)
  {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ended()) << slurp(proc);
}

// Parameters and the save-path call need a ROS master: one private graph for both.
TEST(NodeRuntime, ParametersOfTheWrongTypeAreRefusedAndTheSavePathWaitEndsAtAStop)
{
  common_testing::RosGraph graph;
  int argc = 0;
  ros::init(argc, nullptr, "runtime_test", ros::init_options::NoSigintHandler);
  ros::NodeHandle nh("~");
  nh.setParam("ip_as_int", 127);
  nh.setParam("ip_as_double", 127.5);
  nh.setParam("port_as_string", std::string("4000"));
  nh.setParam("port_as_double", 4000.0);
  nh.setParam("port_as_bool", true);
  nh.setParam("good_ip", std::string("127.0.0.1"));
  nh.setParam("good_port", 4001);
  nh.setParam("rate_as_int", 10);  // a double written as a whole number
  nh.setParam("good_flag", true);
  nh.setParam("rate_as_string", std::string("10"));
  nh.setParam("flag_as_int", 1);

  std::string s;
  int i = 0;
  double d = 0;
  bool b = false;
  {
    testing::internal::CaptureStderr();
    ParamReader p(nh);
    p.get("good_ip", &s, "def").get("good_port", &i, 7);
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s, "127.0.0.1");
    EXPECT_EQ(i, 4001);
    p.get("rate_as_int", &d, 0.5).get("good_flag", &b, false);
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(d, 10.0);
    EXPECT_TRUE(b);
    p.get("unset_ip", &s, "def").get("unset_port", &i, 7).get("unset_rate", &d, 2.5).get("unset_flag", &b, true);
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(s, "def");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(b);
  }
  struct Case
  {
    const char* name;
    char kind;  // 's' string, 'i' integer, 'd' double, 'b' bool
    const char* line;
  } cases[] = {
      {"ip_as_int", 's', "parameter /runtime_test/ip_as_int must be a string, but it is an integer (127)"},
      {"ip_as_double", 's',
       "parameter /runtime_test/ip_as_double must be a string, but it is a floating-point number (127.5)"},
      {"port_as_string", 'i',
       "parameter /runtime_test/port_as_string must be an integer, but it is a string (\"4000\")"},
      {"port_as_double", 'i',
       "parameter /runtime_test/port_as_double must be an integer, but it is a floating-point number (4000)"},
      {"port_as_bool", 'i', "parameter /runtime_test/port_as_bool must be an integer, but it is a boolean (true)"},
      {"rate_as_string", 'd', "parameter /runtime_test/rate_as_string must be a number, but it is a string (\"10\")"},
      {"flag_as_int", 'b', "parameter /runtime_test/flag_as_int must be true or false, but it is an integer (1)"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    ParamReader p(nh);
    switch (c.kind)
    {
      case 's':
        p.get(c.name, &s, "default");
        EXPECT_EQ(s, "default");  // the default, but the program does not go on with it
        break;
      case 'i':
        p.get(c.name, &i, 9);
        EXPECT_EQ(i, 9);
        break;
      case 'd':
        p.get(c.name, &d, 9.5);
        EXPECT_EQ(d, 9.5);
        break;
      default:
        p.get(c.name, &b, true);
        EXPECT_TRUE(b);
        break;
    }
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("/runtime_test error, ") + c.line + "\n");
    // One refusal is enough to end the program, whatever comes after it.
    p.get("good_port", &i, 0);
    EXPECT_FALSE(p.ok());
  }

  // No device manager: the wait goes on until a stop.
  run_flag = 1;
  auto waiting = std::async(std::launch::async,
                            []
                            {
                              std::string path = "untouched";
                              const save_path_result r = get_save_path("test", &path);
                              return std::make_pair(r, path);
                            });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  clear_run_flag();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::make_pair(SAVE_PATH_STOPPED, std::string("untouched")));

  // With the service: one call with the requester's name.
  run_flag = 1;
  std::string asked;
  boost::function<bool(common::data_save_path_ros_srv::Request&, common::data_save_path_ros_srv::Response&)> serve =
      [&](common::data_save_path_ros_srv::Request& req, common::data_save_path_ros_srv::Response& res)
  {
    asked = req.name;
    res.path = "/data/run";
    return true;
  };
  ros::ServiceServer server = nh.advertiseService(SAVE_PATH_SERVICE, serve);
  ros::AsyncSpinner spinner(1);
  spinner.start();
  std::string path;
  EXPECT_EQ(get_save_path("imu", &path), SAVE_PATH_OK);
  EXPECT_EQ(path, "/data/run");
  EXPECT_EQ(asked, "imu");
  server.shutdown();

  // A device manager that takes the request and holds its answer: a stop ends the call at once.
  run_flag = 1;
  std::mutex m;
  std::condition_variable cv;
  bool taken = false, release = false;
  serve = [&](common::data_save_path_ros_srv::Request&, common::data_save_path_ros_srv::Response& res)
  {
    std::unique_lock<std::mutex> lock(m);
    taken = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.path = "/data/late";
    return true;
  };
  server = nh.advertiseService(SAVE_PATH_SERVICE, serve);
  auto held = std::async(std::launch::async,
                         []
                         {
                           std::string path = "untouched";
                           const save_path_result r = get_save_path("held", &path);
                           return std::make_pair(r, path);
                         });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return taken; }));
  }
  clear_run_flag();
  EXPECT_EQ(held.wait_for(20s), std::future_status::ready);  // a held call would wait for ever
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(held.get(), std::make_pair(SAVE_PATH_STOPPED, std::string("untouched")));
  spinner.stop();
  server.shutdown();
  ros::shutdown();
}
