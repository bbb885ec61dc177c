#include "rigwarden/stop_mcs.h"

#include <stream/tcp.h>

#include <cstdio>
#include <cstring>

#include <common/mcs_cmd.h>

std::string mcs_ip;
int boardctl_port = 4000;

int stop_mcs()
{
  char path[256];
  char msg[4096];
  unsigned char reply[4096];
  memset(path, 0, sizeof(path));
  memset(msg, 0, sizeof(msg));
  memset(reply, 0, sizeof(reply));

  int len = snprintf(path, sizeof(path), "%s:%d", mcs_ip.c_str(), boardctl_port);
  if (len < 0 || len >= static_cast<int>(sizeof(path)))
  {
    snprintf(msg, sizeof(msg), "board address too long (%d characters, at most %d with the port)", len,
             static_cast<int>(sizeof(path)) - 1);
    printf(" stop_all tcp client open failed, path = %s, msg = %s\n", path, msg);
    return 0;
  }
  tcpcli_t* cli = opentcpcli(path, msg);
  if (!cli)
  {
    printf(" stop_all tcp client open failed, path = %s, msg = %s\n", path, msg);
    return 0;
  }
  if (writetcpcli(cli, MCS_STOP, MCS_CMD_LEN, msg) <= 0)
  {
    printf(" stop_all writetcpcli failed, msg = %s\n", msg);
    closetcpcli(cli);
    return 0;
  }
  if (readtcpcli(cli, reply, sizeof(reply), msg) <= 0)
  {
    printf(" stop_all readtcpcli failed, msg = %s\n", msg);
    closetcpcli(cli);
    return 0;
  }
  closetcpcli(cli);
  printf(" stop mcs successfully\n");
  return 1;
}
