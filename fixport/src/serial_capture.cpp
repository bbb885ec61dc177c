/*
 * Implements the serial capture around a non-blocking self-pipe. stop_run clears run_flag and
 * writes a byte into the pipe. capture_wait polls the port together with the pipe's read end, so a
 * signal ends any wait at once. serial_capture_loop alternates waits and reads, handing each chunk
 * to on_chunk. install_stop_run must run first: without the pipe, a stop is only noticed at a
 * wait's time-out.
 */
#include "fixport/serial_capture.h"

#include <common/time_util.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace
{
// The wake-up channel: capture_wake writes a byte, capture_wait watches the read end.
int wake_pipe[2] = {-1, -1};

// The read end is non-blocking, so the loop ends at the first failed read once the pipe is empty;
// several queued wake bytes count as one wake-up.
void drain_wake_pipe()
{
  char sink[64];
  while (read(wake_pipe[0], sink, sizeof(sink)) > 0)
  {
  }
}
}  // namespace

void stop_run(int /*signo*/)
{
  // The flag is cleared before the wake byte is written, so a waiter woken by it already sees the
  // stop.
  run_flag.store(0);
  capture_wake();
}

void install_stop_run()
{
  run_flag.store(1);
  // A failed pipe is not reported; waits then notice a stop only after up to CAPTURE_IDLE_WAIT_MS.
  capture_wake_init();
  std::signal(SIGINT, stop_run);
  std::signal(SIGTERM, stop_run);
}

int make_log_file_name(char* out, const char* dir, const char* node_name, const double* ep)
{
  const int len = snprintf(out, LOG_FILE_NAME_SIZE, "%s/%s_%04.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf.log", dir,
                           node_name, ep[0], ep[1], ep[2], ep[3], ep[4], ep[5]);
  // snprintf returns the length the path would need, e.g. 300 for a 300-character path, and 300 >=
  // 256, so the truncated name is emptied rather than used.
  if (len < 0 || len >= LOG_FILE_NAME_SIZE)
  {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

void open_capture_log(capture_log_t* log, const char* dir, const char* node_name)
{
  timeget(log->ep0);
  log->fp_log = nullptr;
  if (!make_log_file_name(log->logFileName, dir, node_name, log->ep0))
  {
    printf(" error, log file name too long (more than %d characters), no log is written, work_dir = %s\n",
           LOG_FILE_NAME_SIZE - 1, dir);
    return;
  }
  log->fp_log = fopen(log->logFileName, "w");
}

bool capture_wake_init()
{
  // A second call keeps the pipe already made.
  if (wake_pipe[0] >= 0)
  {
    return true;
  }
  return pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void capture_wake()
{
  if (wake_pipe[1] < 0)
  {
    return;
  }
  // errno is saved and restored because this runs inside the signal handler, and write may change
  // errno under the interrupted code.
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(wake_pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  errno = saved;
}

int capture_wait(int fd, int timeout_ms)
{
  struct pollfd p[2];
  nfds_t n = 0;
  int fd_at = -1, wake_at = -1;
  if (fd >= 0)
  {
    p[n] = {fd, POLLIN, 0};
    fd_at = static_cast<int>(n++);
  }
  if (wake_pipe[0] >= 0)
  {
    p[n] = {wake_pipe[0], POLLIN, 0};
    wake_at = static_cast<int>(n++);
  }
  // With no descriptors (n = 0), poll just sleeps for the time-out.
  if (poll(p, n, timeout_ms) <= 0)
  {
    return 0;  // time-out, or a signal came
  }
  // A wake-up wins over ready data; the data stays readable for the next wait, if the flag still
  // allows one.
  if (wake_at >= 0 && (p[wake_at].revents & POLLIN))
  {
    drain_wake_pipe();
    return 0;
  }
  // Any revents counts, so POLLHUP or POLLERR also makes the port ready; the read then yields no
  // bytes.
  return fd_at >= 0 && p[fd_at].revents != 0 ? 1 : 0;
}

void capture_sleep(const std::atomic<unsigned char>& flag, int timeout_ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (flag.load() == 1)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
    {
      return;
    }
    // The +1 makes up for duration_cast truncating: 1.6 ms left becomes 1, and the wait is 2 ms,
    // so it never wakes just short of the end and spins.
    capture_wait(-1, static_cast<int>(left.count()) + 1);
  }
}

void serial_capture_loop(serial_t* port, const std::atomic<unsigned char>& flag, unsigned char* buff, char* msg,
                         const std::function<void(const unsigned char* data, int n)>& on_chunk)
{
  // A null port gives fd -1, so the loop only waits and never reads.
  const int fd = port ? port->dev : -1;
  while (flag.load() == 1)
  {
    if (!capture_wait(fd, CAPTURE_IDLE_WAIT_MS))
    {
      continue;
    }
    const int n = readserial(port, buff, SERIAL_READ_BUFFER_SIZE, msg);
    if (n <= 0)
    {
      // Ready without bytes: hung up or failing. Try again later instead of spinning.
      capture_wait(-1, CAPTURE_IDLE_WAIT_MS);
      continue;
    }
    on_chunk(buff, n);
  }
}

int run_serial_capture(const std::string& serial_path, const std::function<void()>& before_loop,
                       const std::function<void(const unsigned char* data, int n)>& on_chunk)
{
  char msg[SERIAL_READ_BUFFER_SIZE] = "";
  unsigned char buff[SERIAL_READ_BUFFER_SIZE];
  serial_t* port = openserial(serial_path.c_str(), SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg);
  if (!port)
  {
    printf("open serial error, %s, msg = %s\n", serial_path.c_str(), msg);
    return -1;
  }
  if (before_loop)
  {
    before_loop();
  }
  serial_capture_loop(port, run_flag, buff, msg, on_chunk);
  closeserial(port);
  return 0;
}
