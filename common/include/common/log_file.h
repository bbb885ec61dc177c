// Log files of the node programs: their names from the clock, and the raw log that opens with
// the first datagram it is given.
#ifndef COMMON_LOG_FILE_H
#define COMMON_LOG_FILE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/time_util.h"

constexpr int LOG_FILE_NAME_SIZE = 256;  // characters of a log path, its terminating NUL included

// "<dir>/<prefix>_YYYY_MM_DD_hh_mm_ss<ext>" from the UTC calendar time ep ("%04.0lf" for the
// year, "%02.0lf" for the others: a second of 59.5 or more prints as 60) into buf, a buffer of
// size characters. 1 when it fits; 0 otherwise, or when dir or prefix is null, with buf empty.
int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext);

constexpr int LOG_NAME_TRIES = 1000;  // names tried for a new log: the usual one, then "_2" .. "_1000"

// Creates a new log file, never over an existing one: the usual name log_file_name(dir, prefix, ep,
// ext) when it is free, else that name with "_2", "_3", ... before ext (LOG_NAME_TRIES names in
// all). Each name is created exclusively (O_CREAT | O_EXCL), so two processes can never take the
// same one. before_attempt (when set) is called with each name before it is tried. mode is the
// fopen mode without "x" ("w" or "wb"). The open log with its name in buf; null when none could
// be made, with buf holding the last name tried (empty when the usual name does not fit size) and
// errno telling why.
FILE* open_new_log(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext,
                   const char* mode, const std::function<void(const char* name)>& before_attempt = nullptr);

// Waits on cv (lock held) until written() holds, without a time limit: a log's queue waits for
// its disk however long that stays away. Every `every` it waits, say (when set) is told what
// snapshot() gives, taken under the lock and said with it released, so that the line never holds
// up the writer. True when say was called.
template <class Written, class Snapshot, class Say>
bool wait_saying(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Written written,
                 std::chrono::steady_clock::duration every, Snapshot snapshot, const Say& say)
{
  bool said = false;
  while (!cv.wait_until(lock, std::chrono::steady_clock::now() + every, written))
  {
    if (say)
    {
      const auto waiting = snapshot();
      lock.unlock();
      say(waiting);
      said = true;
      lock.lock();
    }
  }
  return said;
}

// Writes records whole into a log: a record is written with one write on the log's descriptor,
// and one that could not be written whole (a full disk, a file-size limit) is cut off the file
// again, so the log only ever holds whole records and the next one starts clean. A failing log
// is reported on the first failure, then at most once every report_every while it keeps failing,
// and once more when writing works again, with the count of records lost meanwhile. Lines go to
// say (standard output when not set), each starting with a blank and naming the log.
class RecordWriter
{
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Clock = std::chrono::steady_clock;

  explicit RecordWriter(Sink say = nullptr, Clock::duration report_every = std::chrono::seconds(60));

  // The log's name in the lines; when none is set, the name of the file behind the descriptor.
  void set_name(const std::string& name) { name_ = name; }

  // Writes the len bytes of data at the descriptor's offset as one record. True when it was
  // written whole; otherwise the file is cut back to the record's start and the record counted
  // lost.
  bool write(int fd, const void* data, size_t len);
  // The same on the descriptor of fp, after flushing what fp holds (nothing when the log is only
  // written through this writer).
  bool write(FILE* fp, const void* data, size_t len);

  long lost() const { return lost_; }  // records lost since the log last failed
  bool failing() const { return failing_; }

 private:
  void failed(int fd, int err);
  void say(int fd, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  Sink say_;
  Clock::duration report_every_;
  std::string name_;
  bool failing_ = false;
  long lost_ = 0;
  Clock::time_point last_report_{};
};

// A log that is opened with the first record written to it and stays open until the program
// ends. Its name is log_file_name of the folder, the prefix, the clock reading and the extension
// that write is given, or that name with a counter (open_new_log) when another log of the run
// holds it already. A log that cannot be named or opened is tried again with the next record;
// what happens is told to the program's reporter, which prints the program's own lines. Records
// are written whole through a RecordWriter, which reports a failing log itself.
class RawLog
{
 public:
  enum Event
  {
    NAME_TOO_LONG,  // the name does not fit LOG_FILE_NAME_SIZE; told once; text is the folder
    OPENING,        // an open is tried; told before every attempt (each name tried); text is the name
    OPEN_FAILED,    // the open failed; told once; text is the name
  };
  using Reporter = std::function<void(Event event, const std::string& text)>;

  // mode is the fopen mode ("wb" for datagrams, "w" for text); writer_sink takes the lines of a
  // failing log (standard output when not set).
  RawLog(const char* prefix, const char* ext, const char* mode, Reporter reporter = nullptr,
         RecordWriter::Sink writer_sink = nullptr);
  ~RawLog();
  RawLog(const RawLog&) = delete;
  RawLog& operator=(const RawLog&) = delete;

  // Opens the log when it is not open yet (named from dir and ep). True when it is open.
  bool open(const std::string& dir, const epoch ep);

  // Opens the log when needed, then writes the len bytes of data as one record. True when the
  // log is open (whether the record was written or not: see append).
  bool write(const std::string& dir, const epoch ep, const void* data, size_t len);

  // Writes the len bytes of data as one record when the log is open. True when it was written
  // whole; false when the log is not open or the record was lost.
  bool append(const void* data, size_t len);

  FILE* fp() const { return fp_; }
  const std::string& name() const { return name_; }  // the open log's name; empty before it opened
  const RecordWriter& writer() const { return writer_; }

 private:
  const char* prefix_;
  const char* ext_;
  const char* mode_;
  Reporter reporter_;
  FILE* fp_ = nullptr;
  std::string name_;
  RecordWriter writer_;
  bool said_too_long_ = false;
  bool said_open_failed_ = false;
};

// A log written by a thread of its own, so that a slow or stalled disk never holds up the thread
// that hands it records (a receive thread that forwards each datagram as it comes). push copies a
// record into a queue in memory and returns; the writer thread hands the records to write, one at
// a time, in the order they were pushed. The queue holds at most max_bytes of records waiting or
// being written: a record that does not fit is refused (not logged, counted in dropped()), and
// the ones after it are taken again as soon as there is room. finish ends it: it waits, however
// long the disk takes, until every queued record is written, and has its caller say meanwhile
// what still waits.
class QueuedLog
{
 public:
  using Write = std::function<void(const void* data, size_t len)>;  // writes one record (may block)

  // What still waits to be written: records (and their bytes) queued or being written.
  struct Waiting
  {
    long records = 0;
    size_t bytes = 0;
  };
  // Told what still waits while finish waits for the disk; prints the caller's own line.
  using Say = std::function<void(const Waiting& waiting)>;
  static constexpr std::chrono::seconds kSayEvery{5};

  QueuedLog(Write write, size_t max_bytes);
  // finish() when finish was not called: what is queued is still written, and nothing is said
  // (the lines are the owner's, and an owner that did not finish has nothing to say them with).
  // After finish the writer thread has ended already and this does nothing; at the process's exit
  // either is sound, since a write stuck in the kernel holds the process there in any case.
  ~QueuedLog();
  QueuedLog(const QueuedLog&) = delete;
  QueuedLog& operator=(const QueuedLog&) = delete;

  // Queues a copy of the len bytes of data; never waits for the writer. False when it does not
  // fit max_bytes, or after finish: the record is then not logged.
  bool push(const void* data, size_t len);

  // Takes no more records and waits, without a time limit, until every queued record is written;
  // then the writer thread has ended. Nothing queued is given up: a disk that stalls (frozen,
  // gone slow) is waited for, as the process could not end before a write stuck in the kernel
  // returns anyway. While records wait, say (when set) is called every kSayEvery with what still
  // waits, and once more with an empty Waiting when they are written after it was called; a
  // queue written within the first kSayEvery says nothing. Called once, from the thread that
  // pushes; a second call returns at once.
  void finish(const Say& say = nullptr);

  long dropped() const;  // records refused so far because the queue was full

 private:
  struct State;
  static void writeQueued(const std::shared_ptr<State>& st);  // the writer thread
  std::shared_ptr<State> state_;
  std::thread thread_;
};

#endif  // COMMON_LOG_FILE_H
