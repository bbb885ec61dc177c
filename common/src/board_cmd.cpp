/*
 * Sends fixed command frames to the board over TCP. send_cmd_frames opens one connection per call,
 * writes each MCS_CMD_LEN-byte frame and reads a reply it never examines. It prints a line on any
 * failure and the done text on success. The start and stop functions pass their frame lists
 * through it, and start_all and stop_all chain those calls with one-second pauses. All return 1 on
 * success and 0 otherwise.
 */
#include "common/board_cmd.h"

#include <board_wire/mcs_cmd.h>
#include <stream/tcp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{
constexpr int kMsgSize = 4096;    // the TCP client's error texts
constexpr int kReplySize = 4096;  // one reply of the board, never examined
}  // namespace

int send_cmd_frames(const char* path, const char* word, const unsigned char* const* frames, int nframes,
                    const char* done, const std::function<bool()>& go_on)
{
  char msg[kMsgSize];
  unsigned char buff[kReplySize];
  memset(msg, 0, sizeof(msg));
  memset(buff, 0, sizeof(buff));

  // A null or empty path sends nothing and prints nothing, returning 0.
  if (!path || !path[0])
  {
    return 0;
  }
  tcpcli_t* tcpcli = opentcpcli(path, msg);
  if (!tcpcli)
  {
    printf(" %s tcp client open failed, path = %s, msg = %s\n", word, path, msg);
    return 0;
  }
  for (int i = 0; i < nframes; ++i)
  {
    // go_on is asked only before the second and later frames, so a stop mid-sequence leaves the
    // first frame sent (for start_imu, IMU_START without MCS_START).
    if (i > 0 && go_on && !go_on())
    {
      printf(" %s stopped, next frame not sent\n", word);
      closetcpcli(tcpcli);
      return 0;
    }
    const int ns = writetcpcli(tcpcli, frames[i], MCS_CMD_LEN, msg);
    if (ns <= 0)
    {
      printf(" %s writetcpcli failed, msg = %s\n", word, msg);
      closetcpcli(tcpcli);
      return 0;
    }
    // Each frame waits for a reply before the next is written; a read of zero or fewer bytes
    // counts as failure.
    const int nr = readtcpcli(tcpcli, buff, kReplySize, msg);
    if (nr <= 0)
    {
      printf(" %s readtcpcli failed, msg = %s\n", word, msg);
      closetcpcli(tcpcli);
      return 0;
    }
  }
  closetcpcli(tcpcli);
  printf("%s\n", done);
  return 1;
}

int start_mcs(const char* path)
{
  const unsigned char* const frames[] = {MCS_START};
  return send_cmd_frames(path, "start_mcs", frames, 1, " start mcs successfully");
}

int stop_mcs(const char* path)
{
  const unsigned char* const frames[] = {MCS_STOP};
  return send_cmd_frames(path, "stop_all", frames, 1, " stop all successfully");
}

int start_imu(const char* path) { return start_imu(path, nullptr); }

int start_imu(const char* path, const std::function<bool()>& go_on)
{
  const unsigned char* const frames[] = {IMU_START, MCS_START};
  return send_cmd_frames(path, "start_imu", frames, 2, " start imu successfully", go_on);
}

int stop_imu(const char* path)
{
  const unsigned char* const frames[] = {IMU_STOP};
  return send_cmd_frames(path, "stop_imu", frames, 1, " stop imu successfully");
}

int start_cam(const char* path) { return start_cam(path, nullptr); }

int start_cam(const char* path, const std::function<bool()>& go_on)
{
  const unsigned char* const frames[] = {CAM_START, MCS_START};
  return send_cmd_frames(path, "start_cam", frames, 2, " start cam successfully", go_on);
}

int stop_cam(const char* path)
{
  const unsigned char* const frames[] = {CAM_STOP};
  return send_cmd_frames(path, "stop_cam", frames, 1, " stop cam successfully");
}

int start_all(const char* path)
{
  const int mcs = start_mcs(path);
  sleep(1);
  const int cam = start_cam(path);
  sleep(1);
  const int imu = start_imu(path);
  // All three are tried even after an earlier failure; the result is 1 only when every one
  // succeeded.
  return mcs && cam && imu;
}

int stop_all(const char* path)
{
  const int cam = stop_cam(path);
  sleep(1);
  const int imu = stop_imu(path);
  return cam && imu;
}

int make_cmd_path(char* out, size_t size, const char* ip, int port)
{
  if (!out || size == 0)
  {
    return 0;
  }
  if (!ip)
  {
    out[0] = '\0';
    return 0;
  }
  const int len = snprintf(out, size, "%s:%d", ip, port);
  // 1 only when the whole "ip:port" text fit; a truncated text is still written but gives 0.
  return len >= 0 && static_cast<size_t>(len) < size;
}
