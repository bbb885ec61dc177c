#include "boardctl/tool.h"

#include <common/board_cmd.h>
#include <common/mcs_cmd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const defalut_server_ip = MCS_DEFAULT_IP;

namespace
{
constexpr size_t kIpSize = 16;    // "-ip" value: at most 15 characters and the NUL
constexpr size_t kPathSize = 32;  // command path: 15 + ':' + 5 digits fit with room to spare
constexpr long kMaxPort = 65535;
}  // namespace

bool read_decimal(const char* text, long* value)
{
  if (!text || !value)
  {
    return false;
  }
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text)
  {
    return false;
  }
  *value = v;  // on overflow strtol gives LONG_MAX or LONG_MIN, out of every range used here
  return true;
}

void print_usage(int /*argc*/, char** argv)
{
  printf("\n");
  printf(" Usage : %s option [-ip ip] [-port port]\n", argv[0]);
  printf("    option\n");
  printf("            1 - start mcs\n");
  printf("            2 - start both imu and camera\n");
  printf("            3 - start camera only\n");
  printf("            4 - start imu only\n");
  printf("            5 - stop  mcs\n");
  printf("            6 - stop  both imu and camera\n");
  printf("            7 - stop  camera only\n");
  printf("            8 - stop  imu only\n");
  printf("\n");
  printf("    ip      default is %s\n", defalut_server_ip);
  printf("    port    default is %hd\n", static_cast<short>(kBoardctlDefaultPort));
  printf("\n");
}

int boardctl_main(int argc, char** argv)
{
  long option = 0;
  char ipaddr[kIpSize];
  long port = -1;  // wider than a port, so that 32768-65535 can be told from garbage
  char path[kPathSize];
  const char* ip_ptr = defalut_server_ip;
  memset(ipaddr, 0, sizeof(ipaddr));
  memset(path, 0, sizeof(path));

  if (argc < 2 || !read_decimal(argv[1], &option))
  {
    print_usage(argc, argv);
    return 0;
  }
  if (option < 0 || option > 8)
  {
    fprintf(stderr, " error invalid option %ld\n", option);
    return 0;
  }

  for (int i = 2; i < argc; ++i)
  {
    const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
    if (strcmp(argv[i], "-ip") == 0 && has_value && strlen(argv[i + 1]) < kIpSize)
    {
      memset(ipaddr, 0, sizeof(ipaddr));
      memcpy(ipaddr, argv[i + 1], strlen(argv[i + 1]));
      ++i;
    }
    else if (strcmp(argv[i], "-port") == 0 && has_value)
    {
      long value;
      if (read_decimal(argv[i + 1], &value))
      {
        port = value;
      }
      ++i;
    }
  }

  if (ipaddr[0])
  {
    ip_ptr = ipaddr;
  }
  const int use_port = port > 0 && port <= kMaxPort ? static_cast<int>(port) : kBoardctlDefaultPort;
  make_cmd_path(path, sizeof(path), ip_ptr, use_port);  // always fits: at most 21 characters
  printf(" path = %s\n", path);

  switch (option)
  {
    case 0:
      print_usage(argc, argv);
      break;
    case 1:
      start_mcs(path);
      break;
    case 2:
      start_all(path);
      break;
    case 3:
      start_cam(path);
      break;
    case 4:
      start_imu(path);
      break;
    case 5:
      stop_mcs(path);
      break;
    case 6:
      stop_all(path);
      break;
    case 7:
      stop_cam(path);
      break;
    case 8:
      stop_imu(path);
      break;
    default:
      break;
  }
  return 0;
}
