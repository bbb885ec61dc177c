/*
 * Lines are formatted on the caller's thread and handed to one background thread, which writes and
 * flushes each to the file in order. The owner and that thread share a State: a mutex, a line
 * queue, added and done counters, an ending flag and two condition variables. start launches the
 * thread, add queues lines, flush waits for the lines added so far, and stop drains the queue and
 * joins the thread.
 */
#include "lens_driver/log_writer.h"

#include <common/log_file.h>

#include <system_error>
#include <utility>

namespace lens_driver
{
LogWriter::~LogWriter() { stop(); }

bool LogWriter::start(FILE* fp)
{
  // A null file or a second start while running is refused.
  if (!fp || state_)
  {
    return false;
  }
  auto s = std::make_shared<State>();
  s->fp = fp;
  try
  {
    thread_ = std::thread([s] { run(s); });
  }
  catch (const std::system_error&)
  {
    return false;
  }
  // state_ is set only once the thread exists, so after a failed start, add drops its lines.
  state_ = std::move(s);
  return true;
}

bool LogWriter::running() const { return state_ != nullptr; }

void LogWriter::add(const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vadd(fmt, args);
  va_end(args);
}

void LogWriter::vadd(const char* fmt, va_list args)
{
  if (!state_)
  {
    return;
  }
  char small[256];
  va_list again;
  // The first vsnprintf consumes args, so the second pass needs this copy.
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, fmt, args);
  std::string line;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small)
  {
    line.assign(small, static_cast<size_t>(n));
  }
  else if (n > 0)
  {
    // For a 300-character result: 301 bytes hold the terminating NUL, then the string is trimmed
    // to 300.
    line.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&line[0], line.size(), fmt, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.push_back(std::move(line));
    state_->added++;
  }
  state_->wake.notify_one();
}

void LogWriter::run(const std::shared_ptr<State>& s)
{
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;)
  {
    s->wake.wait(lock, [&] { return !s->lines.empty() || s->ending; });
    if (s->lines.empty())
    {
      // Woken with an empty queue means ending is set.
      return;  // ended with every line written
    }
    const std::string line = std::move(s->lines.front());
    s->lines.pop_front();
    // Unlocked, so add and flush never wait on a stalled disk.
    lock.unlock();
    fwrite(line.data(), 1, line.size(), s->fp);
    fflush(s->fp);
    lock.lock();
    s->done++;
    s->written.notify_all();
  }
}

uint64_t LogWriter::flush(std::chrono::milliseconds wait)
{
  if (!state_)
  {
    return 0;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  const uint64_t target = state_->added;
  state_->written.wait_for(lock, wait, [&] { return state_->done >= target; });
  // Only lines added before the call are waited for; the result counts those still unwritten.
  return target - std::min(target, state_->done);
}

void LogWriter::stop(const Say& say)
{
  if (!state_)
  {
    return;
  }
  bool said = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ending = true;  // the thread writes what is queued, then ends
    state_->wake.notify_one();
    const auto written = [&] { return state_->done >= state_->added; };
    const auto waiting = [&] { return state_->added - state_->done; };
    said = wait_saying(lock, state_->written, written, kSayEvery, waiting, say);
  }
  thread_.join();
  state_.reset();
  if (said)
  {
    say(0);
  }
}
}  // namespace lens_driver
