/*
 * Builds the "<ip>:<port>" command path in a fixed buffer and sends the single MCS_STOP frame
 * through send_cmd_frames, whose result is the return value; an address that does not fit is
 * reported and nothing is sent.
 */
#include "rigwarden/stop_mcs.h"

#include <board_wire/mcs_cmd.h>
#include <common/board_cmd.h>

#include <cstdio>

namespace rigwarden
{
namespace
{
constexpr int kPathSize = 256;  // the command path "<ip>:<port>", NUL included
}  // namespace

int stop_mcs(const std::string& mcs_ip, int boardctl_port)
{
  char path[kPathSize];
  if (!make_cmd_path(path, sizeof(path), mcs_ip.c_str(), boardctl_port))
  {
    // snprintf with a null buffer measures the full length, so the line reports e.g. 300
    // characters against the limit of 255.
    const int len = snprintf(nullptr, 0, "%s:%d", mcs_ip.c_str(), boardctl_port);
    printf(
        " stop_all tcp client open failed, path = %s, msg = board address too long (%d characters, at most %d with "
        "the port)\n",
        path, len, kPathSize - 1);
    return 0;
  }
  const unsigned char* const frames[] = {MCS_STOP};
  return send_cmd_frames(path, "stop_all", frames, 1, " stop mcs successfully");
}
}  // namespace rigwarden
