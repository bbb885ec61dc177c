#include "sync_board/pulse_scribe.h"

#include <common/device_status.h>
#include <common/device_status_ros_msg.h>

#include <cstdio>
#include <cstring>

#include "sync_board/listener_node.h"

int listen_port = 4001;
std::string work_dir;
ros::Publisher pub_stat;
epoch ep0 = {0, 0, 0, 0, 0, 0};

namespace
{
FILE* fp_log = nullptr;         // the raw log, opened with the first datagram
bool name_too_long = false;     // the raw log's name did not fit and that was said
constexpr int kPathSize = 256;  // bytes of the raw log's name, NUL included
}  // namespace

int echo_length(const unsigned char* data, int len)
{
  if (!data || len <= 0)
  {
    return 0;
  }
  const void* nul = memchr(data, '\0', static_cast<size_t>(len));
  return nul ? static_cast<int>(static_cast<const unsigned char*>(nul) - data) : len;
}

void echoDatagram(const unsigned char* data, int len)
{
  printf("%.*s\n", echo_length(data, len), reinterpret_cast<const char*>(data));
}

void udpHandler(const unsigned char* data, int len)
{
  common::device_status_ros_msg m;
  m.type = DEV_TYPE_MCS_UDP;
  m.id = 0;
  m.status = DEV_STAT_ACTIVE;
  pub_stat.publish(m);

  if (ep0[0] == 0)
  {
    timeget(ep0);  // the first datagram names the raw log
  }
  if (!fp_log)
  {
    char name[kPathSize];
    if (log_file_name(name, sizeof(name), work_dir.c_str(), "mcs_udp", ep0, ".log"))
    {
      printf(" fileName = %s\n", name);
      fp_log = fopen(name, "wb");
    }
    else if (!name_too_long)
    {
      name_too_long = true;
      printf(" raw log not written: its name in %s is longer than %d characters\n", work_dir.c_str(), kPathSize - 1);
    }
  }
  if (fp_log)
  {
    fwrite(data, 1, static_cast<size_t>(len), fp_log);
    fflush(fp_log);
  }
}
