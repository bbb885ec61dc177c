#include "lens_driver/camera_claim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace lens_driver
{
namespace
{
using SteadyClock = std::chrono::steady_clock;

// How long a refused process waits for the holder's name (and for a holder that has bound its name
// but does not listen yet).
constexpr std::chrono::seconds kAskDeadline{5};

struct Address
{
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The abstract address of name: a NUL, then the name (no NUL at its end).
Address abstract_address(const std::string& name)
{
  Address a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

std::string error_text(int err)
{
  char text[128];
  snprintf(text, sizeof text, "%s", strerror(err));
  return text;
}

enum class Asked
{
  kAnswered,  // connected: *holder is what the holder said ("" for nothing)
  kGone,      // nobody listens on the name (it went away, or has not begun to listen yet)
};

timeval remaining(SteadyClock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left.count() < 1000)
  {
    left = std::chrono::microseconds(1000);  // 0 would mean no time-out at all
  }
  timeval tv;
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

// Connects to the holder of a and reads its name until it closes, until deadline, or until
// CLAIM_HOLDER_MAX characters came; keeps the printable ones.
Asked ask_holder(const Address& a, SteadyClock::time_point deadline, std::string* holder)
{
  holder->clear();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    return Asked::kAnswered;  // it is held, by whom cannot be asked
  }
  const timeval tv = remaining(deadline);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // a connect to a full backlog
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0)
  {
    const int err = errno;
    close(fd);
    return err == ECONNREFUSED ? Asked::kGone : Asked::kAnswered;
  }
  char buf[CLAIM_HOLDER_MAX];
  size_t got = 0;
  while (got < sizeof buf)
  {
    const ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n > 0)
    {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && SteadyClock::now() < deadline)
    {
      continue;
    }
    break;  // the end of the answer, or the time-out
  }
  close(fd);
  for (size_t i = 0; i < got; i++)
  {
    if (buf[i] >= 0x20 && buf[i] < 0x7F)
    {
      holder->push_back(buf[i]);
    }
  }
  return Asked::kAnswered;
}

void pause_10ms()
{
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}
}  // namespace

CameraClaim::~CameraClaim() { release(); }

CameraClaim::Result CameraClaim::take(const std::string& name, const std::string& holder, std::string* why)
{
  release();
  why->clear();
  if (name.empty() || name.size() > CLAIM_NAME_MAX)
  {
    *why = "a claim name of " + std::to_string(name.size()) + " characters (1 to " + std::to_string(CLAIM_NAME_MAX) +
           " fit)";
    return kError;
  }
  const Address a = abstract_address(name);
  const auto deadline = SteadyClock::now() + kAskDeadline;
  for (;;)
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
      *why = error_text(errno);
      return kError;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0)
    {
      if (listen(fd, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
      {
        *why = error_text(errno);
        close(fd);
        return kError;
      }
      fd_ = fd;
      holder_ = holder.substr(0, CLAIM_HOLDER_MAX);
      try
      {
        answer_ = std::thread([this] { answer_loop(); });
      }
      catch (const std::system_error&)
      {
        // Held all the same: a refused process then says "another process".
      }
      return kTaken;
    }
    const int err = errno;
    close(fd);
    if (err != EADDRINUSE)
    {
      *why = error_text(err);
      return kError;
    }
    if (ask_holder(a, deadline, why) == Asked::kAnswered)
    {
      return kHeld;
    }
    if (SteadyClock::now() >= deadline)
    {
      return kHeld;  // bound all along, never listening: by whom is unknown
    }
    pause_10ms();  // then bind again: the holder may be gone
  }
}

void CameraClaim::release()
{
  if (answer_.joinable())
  {
    const char stop = 1;
    while (write(stop_[1], &stop, 1) < 0 && errno == EINTR)
    {
    }
    answer_.join();
  }
  for (int* fd : {&fd_, &stop_[0], &stop_[1]})
  {
    if (*fd >= 0)
    {
      close(*fd);
      *fd = -1;
    }
  }
}

void CameraClaim::answer_loop()
{
  int pause_ms = -1;  // after a failed accept: a pause, so that a lasting failure does not spin
  for (;;)
  {
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, static_cast<short>(pause_ms < 0 ? POLLIN : 0), 0}};
    const int n = poll(fds, 2, pause_ms);
    if (n < 0 && errno != EINTR)
    {
      return;
    }
    if (n < 0)
    {
      continue;
    }
    if (fds[0].revents != 0)
    {
      return;  // released
    }
    pause_ms = -1;
    if ((fds[1].revents & POLLIN) == 0)
    {
      continue;
    }
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
    {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      {
        pause_ms = 100;
      }
      continue;
    }
    // A few bytes into an empty socket buffer: never blocks.
    send(conn, holder_.data(), holder_.size(), MSG_NOSIGNAL);
    close(conn);
  }
}

uint64_t fnv1a64(const std::string& text)
{
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text)
  {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string image_topic_claim_name(const std::string& master_uri, const std::string& topic)
{
  char name[64];
  snprintf(name, sizeof name, "rig-image-topic-%016llx",
           static_cast<unsigned long long>(fnv1a64(master_uri + "\n" + topic)));
  return name;
}

std::string trigger_queue_claim_name(int key)
{
  char name[64];
  snprintf(name, sizeof name, "rig-trigger-queue-0x%08x", static_cast<unsigned>(key));
  return name;
}

namespace
{
std::string held_by(const std::string& holder) { return holder.empty() ? "another process" : "camera node " + holder; }
}  // namespace

std::string image_topic_taken_line(const std::string& node, const std::string& frame_id, const std::string& topic,
                                   const std::string& holder)
{
  return node + " error, frame_id \"" + frame_id + "\": the image topic " + topic + " is already published by " +
         held_by(holder) + "; each camera needs a frame_id of its own";
}

std::string trigger_queue_taken_line(const std::string& node, int camera_id, int key, const std::string& holder)
{
  char key_text[16];
  snprintf(key_text, sizeof key_text, "0x%x", static_cast<unsigned>(key));
  return node + " error, camera_id " + std::to_string(camera_id) + ": trigger queue " + key_text +
         " is already taken by " + held_by(holder) + "; each camera needs a camera_id of its own";
}
}  // namespace lens_driver
