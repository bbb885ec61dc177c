/*
 * Creates log files under unique names and writes whole records to them. log_file_name builds a
 * path from a directory, a prefix and six epoch fields. open_new_log creates that path
 * exclusively, adding _2, _3 and so on when the name is taken. RecordWriter writes a record in
 * full or cuts the file back to where the record began, reporting failures no more often than
 * report_every_. RawLog opens its file on the first write, and QueuedLog passes records to a
 * writer thread through a queue bounded in bytes.
 */
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext)
{
  if (!buf || size == 0)
  {
    return 0;
  }
  if (!dir || !prefix)
  {
    buf[0] = '\0';
    return 0;
  }
  // Each field is rounded to a whole number and zero-padded, so 7.6 becomes 08.
  const int n = snprintf(buf, size, "%s/%s_%04.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf%s", dir, prefix, ep[0],
                         ep[1], ep[2], ep[3], ep[4], ep[5], ext ? ext : "");
  // A name that would be truncated (n >= size) is refused, and buf is left empty.
  if (n < 0 || static_cast<size_t>(n) >= size)
  {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

FILE* open_new_log(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext,
                   const char* mode, const std::function<void(const char* name)>& before_attempt)
{
  if (!log_file_name(buf, size, dir, prefix, ep, ext))
  {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const std::string usual = buf;
  // stem is where the extension starts, so a suffix goes before it: name.log becomes name_2.log.
  const size_t stem = usual.size() - strlen(ext ? ext : "");
  for (int i = 1; i <= LOG_NAME_TRIES; ++i)
  {
    if (i > 1)
    {
      const std::string name = usual.substr(0, stem) + "_" + std::to_string(i) + usual.substr(stem);
      if (name.size() >= size)
      {
        errno = ENAMETOOLONG;
        return nullptr;
      }
      memcpy(buf, name.c_str(), name.size() + 1);
    }
    if (before_attempt)
    {
      before_attempt(buf);
    }
    // O_EXCL makes the open fail with EEXIST when the file already exists, which moves on to the
    // next suffix.
    const int fd = ::open(buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
    {
      if (errno == EEXIST)
      {
        continue;  // another log of the run has this name
      }
      return nullptr;
    }
    FILE* fp = fdopen(fd, mode);
    // When fdopen fails, the descriptor is closed and the empty file just created is removed,
    // keeping fdopen's errno; the null fp is returned.
    if (!fp)
    {
      const int err = errno;
      close(fd);
      unlink(buf);
      errno = err;
    }
    return fp;
  }
  // All LOG_NAME_TRIES names were taken.
  errno = EEXIST;
  return nullptr;
}

RecordWriter::RecordWriter(Sink say, Clock::duration report_every) : say_(std::move(say)), report_every_(report_every)
{
}

bool RecordWriter::write(FILE* fp, const void* data, size_t len)
{
  if (!fp)
  {
    return false;
  }
  // Data already buffered in fp goes out first, so the raw write lands after it.
  fflush(fp);
  return write(fileno(fp), data, len);
}

bool RecordWriter::write(int fd, const void* data, size_t len)
{
  // The offset where the record starts. On a pipe this is -1, and no cut-back is tried.
  const off_t start = lseek(fd, 0, SEEK_CUR);
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int err = 0;
  while (done < len)
  {
    const ssize_t n = ::write(fd, p + done, len - done);
    if (n > 0)
    {
      done += static_cast<size_t>(n);
    }
    else if (n < 0 && errno == EINTR)
    {
      continue;
    }
    else
    {
      // A write that returns 0 is reported as a full disk.
      err = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done < len)
  {
    // Cut the part that was written off again: the log ends with the last whole record.
    if (done > 0 && start >= 0 && ftruncate(fd, start) == 0)
    {
      lseek(fd, start, SEEK_SET);
    }
    failed(fd, err);
    return false;
  }
  // After failures, the first whole write reports the loss once and resets the count.
  if (failing_)
  {
    say(fd, "writing again, %ld records lost", lost_);
    failing_ = false;
    lost_ = 0;
  }
  return true;
}

// lost_ counts every failed record, including this one. The first failure is said at once; after
// that, at most one line per report_every_.
void RecordWriter::failed(int fd, int err)
{
  ++lost_;
  const Clock::time_point now = Clock::now();
  if (!failing_)
  {
    failing_ = true;
    say(fd, "write failed, %s: records are dropped until writing works again", strerror(err));
  }
  else if (now - last_report_ >= report_every_)
  {
    say(fd, "write still failing, %s: %ld records lost so far", strerror(err), lost_);
  }
  else
  {
    return;
  }
  last_report_ = now;
}

void RecordWriter::say(int fd, const char* fmt, ...)
{
  std::string name = name_;
  if (name.empty())
  {
    // With no name set, the path is read from the descriptor's /proc link, or "log" is used when
    // that fails.
    char link[64], path[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    name = n > 0 ? std::string(path, static_cast<size_t>(n)) : "log";
  }
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  const std::string line = " " + name + " " + text + "\n";
  if (say_)
  {
    say_(line);
  }
  else
  {
    fputs(line.c_str(), stdout);
  }
}

RawLog::RawLog(const char* prefix, const char* ext, const char* mode, Reporter reporter, RecordWriter::Sink writer_sink)
    : prefix_(prefix), ext_(ext), mode_(mode), reporter_(std::move(reporter)), writer_(std::move(writer_sink))
{
}

RawLog::~RawLog()
{
  if (fp_)
  {
    fclose(fp_);
  }
}

bool RawLog::open(const std::string& dir, const epoch ep)
{
  // Once a file is open, this returns at once. Each kind of failure is reported only the first
  // time, but every later call tries again.
  if (fp_)
  {
    return true;
  }
  char name[LOG_FILE_NAME_SIZE];
  if (!log_file_name(name, sizeof(name), dir.c_str(), prefix_, ep, ext_))
  {
    if (!said_too_long_ && reporter_)
    {
      reporter_(NAME_TOO_LONG, dir);
    }
    said_too_long_ = true;
    return false;
  }
  fp_ = open_new_log(name, sizeof(name), dir.c_str(), prefix_, ep, ext_, mode_,
                     [this](const char* tried)
                     {
                       if (reporter_)
                       {
                         reporter_(OPENING, tried);
                       }
                     });
  if (!fp_)
  {
    if (!said_open_failed_ && reporter_)
    {
      reporter_(OPEN_FAILED, name);
    }
    said_open_failed_ = true;
    return false;
  }
  // name holds the suffixed name that open_new_log wrote into the buffer.
  name_ = name;
  writer_.set_name(name_);
  return true;
}

bool RawLog::write(const std::string& dir, const epoch ep, const void* data, size_t len)
{
  if (!open(dir, ep))
  {
    return false;
  }
  append(data, len);
  return true;
}

bool RawLog::append(const void* data, size_t len) { return fp_ && writer_.write(fp_, data, len); }

struct QueuedLog::State
{
  Write write;
  size_t max_bytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<unsigned char>> queue;
  size_t bytes = 0;      // queued and being written
  bool writing = false;  // a record is in write
  bool closing = false;  // finish was called: no more records
  bool stop = false;     // the thread is to end once the queue is empty
  long dropped = 0;
};

QueuedLog::QueuedLog(Write write, size_t max_bytes) : state_(std::make_shared<State>())
{
  state_->write = std::move(write);
  state_->max_bytes = max_bytes;
  std::shared_ptr<State> st = state_;
  // The thread keeps its own shared_ptr to the state.
  thread_ = std::thread([st] { writeQueued(st); });
}

QueuedLog::~QueuedLog() { finish(); }

bool QueuedLog::push(const void* data, size_t len)
{
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> rec(p, p + len);  // copied before the lock: the writer is not held up
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // bytes includes the record being written. With max_bytes 100 and 80 counted, a 30-byte record
    // is dropped and counted in dropped.
    if (state_->closing || state_->bytes + len > state_->max_bytes)
    {
      ++state_->dropped;
      return false;
    }
    state_->bytes += len;
    state_->queue.push_back(std::move(rec));
  }
  state_->cv.notify_all();
  return true;
}

void QueuedLog::finish(const Say& say)
{
  // After the join, thread_ is no longer joinable, so the destructor's call returns at once.
  if (!thread_.joinable())
  {
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->closing = true;
  state_->stop = true;  // the thread ends once it has written the queue
  state_->cv.notify_all();
  const auto written = [this] { return state_->queue.empty() && !state_->writing; };
  const auto waiting = [this]
  {
    Waiting w;
    w.records = static_cast<long>(state_->queue.size()) + (state_->writing ? 1 : 0);
    w.bytes = state_->bytes;
    return w;
  };
  // If wait_saying said anything while waiting, an empty Waiting is said after the join.
  const bool said = wait_saying(lock, state_->cv, written, kSayEvery, waiting, say);
  lock.unlock();
  thread_.join();
  if (said)
  {
    say(Waiting());
  }
}

long QueuedLog::dropped() const
{
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dropped;
}

void QueuedLog::writeQueued(const std::shared_ptr<State>& st)
{
  std::unique_lock<std::mutex> lock(st->mu);
  for (;;)
  {
    // Once stop is set, the loop still writes every queued record and ends only when the queue is
    // empty.
    st->cv.wait(lock, [&] { return st->stop || !st->queue.empty(); });
    if (st->queue.empty())
    {
      return;  // finished with everything written
    }
    std::vector<unsigned char> rec = std::move(st->queue.front());
    st->queue.pop_front();
    st->writing = true;
    // Unlocked during the write, so push can queue more records. bytes drops only after the write,
    // which keeps finish waiting until the write ends.
    lock.unlock();
    st->write(rec.data(), rec.size());
    lock.lock();
    st->writing = false;
    st->bytes -= rec.size();
    st->cv.notify_all();
  }
}
