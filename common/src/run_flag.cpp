#include "common/run_flag.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

std::atomic<unsigned char> run_flag{1};
std::mutex run_flag_mutex_lock;

static_assert(std::atomic<unsigned char>::is_always_lock_free, "run_flag is cleared in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "the channels are read in a signal handler");

namespace
{
// The wake-up channel: a byte is written at every stop; the waits watch the read end. Both ends
// are non-blocking.
std::atomic<int> wake_rd{-1}, wake_wr{-1};
// The stop requests: one byte per signal taken (its number), kEndMarker to end the stop thread,
// kSyncMarker to learn that every request before it has been carried out. The write end is
// non-blocking (a full pipe already holds enough requests), the read end blocks.
std::atomic<int> request_rd{-1}, request_wr{-1};

std::once_flag channels_made;
bool channels_ok = false;

constexpr unsigned char kEndMarker = 0;
constexpr unsigned char kSyncMarker = 255;  // no signal has this number

std::thread stop_thread;
std::function<void(int)> stop_action;
std::mutex synced_lock;
std::condition_variable synced_changed;
unsigned long synced = 0;  // sync markers the stop thread has reached

bool make_channels()
{
  std::call_once(channels_made,
                 []
                 {
                   int w[2], r[2];
                   if (pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0)
                   {
                     return;
                   }
                   if (pipe2(r, O_CLOEXEC) != 0 || fcntl(r[1], F_SETFL, O_NONBLOCK) != 0)
                   {
                     close(w[0]);
                     close(w[1]);
                     return;
                   }
                   wake_rd = w[0];
                   wake_wr = w[1];
                   request_rd = r[0];
                   request_wr = r[1];
                   channels_ok = true;
                 });
  return channels_ok;
}

// Writes one byte to fd, keeping errno (this runs in a signal handler).
void put_byte(int fd, unsigned char b)
{
  if (fd < 0)
  {
    return;
  }
  const int saved = errno;
  (void)!write(fd, &b, 1);
  errno = saved;
}

// Writes a marker to the requests; waits for room in the (improbable) case of a full channel.
void put_marker(unsigned char b)
{
  while (write(request_wr, &b, 1) != 1 && (errno == EAGAIN || errno == EINTR))
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void drain_wake()
{
  char sink[64];
  while (read(wake_rd, sink, sizeof(sink)) > 0)
  {
  }
}

bool request_pending()
{
  struct pollfd p = {request_rd, POLLIN, 0};
  return request_rd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The next request: a signal number, 0 for the end marker, -1 when the channel fails.
int next_request()
{
  unsigned char b;
  ssize_t n;
  do
  {
    n = read(request_rd, &b, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? b : -1;
}
}  // namespace

bool read_run_flag()
{
  std::lock_guard<std::mutex> guard(run_flag_mutex_lock);
  return run_flag.load() == 1;
}

void clear_run_flag()
{
  {
    std::lock_guard<std::mutex> guard(run_flag_mutex_lock);
    run_flag.store(0);
  }
  wake_waits();
}

void wake_waits() { put_byte(wake_wr, 1); }

void stop_run(int signo)
{
  run_flag.store(0);
  wake_waits();
  put_byte(request_wr, static_cast<unsigned char>(signo));
}

bool install_stop_run()
{
  if (!make_channels())
  {
    fprintf(stderr, "stop channel error: %s\n", strerror(errno));
    return false;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = stop_run;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0)
  {
    fprintf(stderr, "signal handler error: %s\n", strerror(errno));
    return false;
  }
  return true;
}

bool take_stop_signals_on_own_thread()
{
  static std::once_flag made;
  static bool made_ok = false;
  std::call_once(made,
                 []
                 {
                   try
                   {
                     std::thread(
                         []
                         {
                           sigset_t stop_signals;
                           sigemptyset(&stop_signals);
                           sigaddset(&stop_signals, SIGINT);
                           sigaddset(&stop_signals, SIGTERM);
                           pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
                           for (;;)
                           {
                             pause();  // returns after each handler
                           }
                         })
                         .detach();
                     made_ok = true;
                   }
                   catch (const std::system_error& e)
                   {
                     fprintf(stderr, "signal thread error: %s\n", e.what());
                   }
                 });
  if (!made_ok)
  {
    return false;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const int err = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (err != 0)
  {
    fprintf(stderr, "signal mask error: %s\n", strerror(err));
    return false;
  }
  return true;
}

int wait_while_running(int fd, int timeout_ms, const std::atomic<unsigned char>& flag)
{
  make_channels();
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    // Looked at before every wait: a stop that came just before it is not slept through.
    if (flag.load() != 1)
    {
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0)
    {
      return 0;
    }
    struct pollfd p[2];
    nfds_t n = 0;
    int fd_at = -1, wake_at = -1;
    if (fd >= 0)
    {
      p[n] = {fd, POLLIN, 0};
      fd_at = static_cast<int>(n++);
    }
    if (wake_rd >= 0)
    {
      p[n] = {wake_rd, POLLIN, 0};
      wake_at = static_cast<int>(n++);
    }
    const int ready = poll(p, n, static_cast<int>(left) + 1);
    if (ready < 0 && errno != EINTR)
    {
      return 0;
    }
    if (ready <= 0)
    {
      continue;  // a signal or the time-out: looked at again above
    }
    if (fd_at >= 0 && p[fd_at].revents != 0)
    {
      return 1;
    }
    if (wake_at >= 0 && (p[wake_at].revents & POLLIN) && flag.load() == 1)
    {
      // Left from the stop of another flag: not ours. A wake-up of a cleared flag stays in the
      // channel, so every other wait sees it too.
      drain_wake();
    }
  }
}

bool sleep_while_running(int timeout_ms, const std::atomic<unsigned char>& flag)
{
  wait_while_running(-1, timeout_ms, flag);
  return flag.load() == 1;
}

bool start_stop_thread(const std::function<void(int signo)>& action)
{
  if (!make_channels())
  {
    printf(" stop thread create error\n");
    return false;
  }
  stop_action = action;
  try
  {
    stop_thread = std::thread(
        []
        {
          int signo;
          while ((signo = next_request()) > 0)
          {
            if (signo != kSyncMarker)
            {
              stop_action(signo);
              continue;
            }
            std::lock_guard<std::mutex> g(synced_lock);
            synced++;
            synced_changed.notify_all();
          }
        });
  }
  catch (const std::system_error&)
  {
    printf(" stop thread create error\n");
    return false;
  }
  return true;
}

void finish_stop_thread(const std::function<void()>& leave)
{
  if (stop_thread.joinable())
  {
    std::unique_lock<std::mutex> l(synced_lock);
    const unsigned long want = synced + 1;
    put_marker(kSyncMarker);
    synced_changed.wait(l, [want] { return synced >= want; });
  }
  if (leave)
  {
    leave();
  }
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  if (stop_thread.joinable())
  {
    put_marker(kEndMarker);
    stop_thread.join();
  }
  // A handler that ran on another thread while the signals were being ignored may have written
  // after the end marker.
  while (request_pending())
  {
    const int signo = next_request();
    if (signo > 0 && signo != kSyncMarker && stop_action)
    {
      stop_action(signo);
    }
  }
}
