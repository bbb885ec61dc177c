/*
 * Implements the stop requests with a pipe: the handler writes the signal number as one byte to
 * the non-blocking write end, wait_stop_request blocks reading the next byte, and
 * stop_request_pending checks without waiting. install_stop_request_handler must succeed before
 * the other two are used.
 */
#include "rigwarden/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{
int pipe_fd[2] = {-1, -1};

void record_signal(int signo)
{
  // Restored afterwards so the interrupted code sees its own errno unchanged.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: with the pipe full, enough requests are already waiting.
  (void)!write(pipe_fd[1], &b, 1);
  errno = saved;
}
}  // namespace

bool install_stop_request_handler()
{
  if (pipe2(pipe_fd, O_CLOEXEC) != 0 || fcntl(pipe_fd[1], F_SETFL, O_NONBLOCK) != 0)
  {
    fprintf(stderr, "stop request pipe error: %s\n", strerror(errno));
    return false;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by the signal resume instead of failing.
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0)
  {
    fprintf(stderr, "signal handler error: %s\n", strerror(errno));
    return false;
  }
  return true;
}

int wait_stop_request()
{
  unsigned char b;
  ssize_t n;
  do
  {
    n = read(pipe_fd[0], &b, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? b : -1;
}

bool stop_request_pending()
{
  struct pollfd p = {pipe_fd[0], POLLIN, 0};
  // A timeout of 0 makes poll a check that never waits.
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
