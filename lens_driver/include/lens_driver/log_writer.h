// The camera driver's text log, written by a thread of its own: callers hand over finished lines
// and go on at once, so a disk that stalls never holds up the capture thread or the queue thread.
//
// Lines are written in the order they were added, none is dropped while the writer runs (the
// queue has no bound: at 10 Hz and a few lines a frame a stall of minutes is a few hundred
// kilobytes), and the file is flushed after every line, as the log was before it had a writer.
#ifndef LENS_DRIVER_LOG_WRITER_H
#define LENS_DRIVER_LOG_WRITER_H

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lens_driver
{
class LogWriter
{
 public:
  LogWriter() = default;
  // stop() when the writer still runs: what is queued is still written, and nothing is said (the
  // lines are the owner's, and an owner that did not stop it has nothing to say them with). After
  // stop this does nothing; at the process's exit either is sound, since a write stuck in the
  // kernel holds the process there in any case.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Told how many lines still wait while stop waits for the file; prints the caller's own line.
  using Say = std::function<void(uint64_t waiting)>;
  static constexpr std::chrono::seconds kSayEvery{5};

  // Starts writing into fp (not owned) on the writer thread. False when fp is null, a writer runs
  // already, or the thread cannot be created: lines are then not taken.
  bool start(FILE* fp);
  // True from a successful start to the stop.
  bool running() const;

  // Queues one line (printf format; the text as given, newline included) and returns at once:
  // it never waits for the file. Nothing when the writer does not run. Any thread may add.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vadd(const char* fmt, va_list args);

  // Waits until every line added so far is written and flushed, at most wait. The lines not
  // written yet (0 when all are); nothing is given up, the writer goes on.
  uint64_t flush(std::chrono::milliseconds wait);

  // Ends the writer once every line is written; called when nobody adds lines any more. It waits
  // without a time limit: no line is given up to a disk that stalls (frozen, gone slow), as the
  // process could not end before a write stuck in the kernel returns anyway. While lines wait,
  // say (when set) is called every kSayEvery with how many still wait (the line under way
  // included), and once more with 0 when they are written after it was called; lines written
  // within the first kSayEvery say nothing. The file may be closed once it returns.
  void stop(const Say& say = nullptr);

 private:
  // Shared with the thread.
  struct State
  {
    std::mutex mutex;
    std::condition_variable wake;     // a line added, or the end
    std::condition_variable written;  // a line written
    std::deque<std::string> lines;
    uint64_t added = 0;
    uint64_t done = 0;  // lines written and flushed
    bool ending = false;
    FILE* fp = nullptr;
  };
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};
}  // namespace lens_driver

#endif  // LENS_DRIVER_LOG_WRITER_H
