/*
 * Runs the board tool. The first argument is read as the option and the rest as "-ip" and "-port"
 * pairs, then one address:port path is built and handed to the command function that the option
 * picks. Every refusal returns 2 before the path line is printed. A missing option prints only the
 * usage, an option out of range prints only its error line, and every other refusal prints an
 * error line on standard error followed by the usage. After an accepted command line the path line
 * is always printed, and a command function that returns 0 makes the exit status 1.
 */
#include "boardctl/tool.h"

#include <board_wire/mcs_cmd.h>
#include <common/board_cmd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const defalut_server_ip = MCS_DEFAULT_IP;

namespace
{
constexpr size_t kIpSize = 16;    // "-ip" value: at most 15 characters and the NUL
// The longest path is 15 address characters, ':' and 5 port digits, which is 21 characters plus
// the NUL.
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
  // strtol skips leading white space and takes a sign, then stops at the first non-digit, so "3x"
  // reads as 3 and is accepted. When end stays at text, no digit was found.
  const long v = strtol(text, &end, 10);
  if (end == text)
  {
    return false;
  }
  *value = v;  // on overflow strtol gives LONG_MAX or LONG_MIN, out of every range used here
  return true;
}

bool read_port(const char* text, int* port)
{
  if (!text || !port || !text[0])
  {
    return false;
  }
  long v = 0;
  // Unlike read_decimal, a blank, a sign or a trailing character is refused here. The check
  // against kMaxPort inside the loop stops a long run such as "99999999999999999999" before v can
  // overflow.
  for (const char* c = text; *c; ++c)
  {
    if (*c < '0' || *c > '9')
    {
      return false;
    }
    v = v * 10 + (*c - '0');
    if (v > kMaxPort)
    {
      return false;
    }
  }
  // "0" and "000" pass the digit loop with a value of 0 and are refused here.
  if (v < 1)
  {
    return false;
  }
  *port = static_cast<int>(v);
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

namespace
{
// After the refusal line (standard error): the usage, and the exit status of a refused command
// line.
int refuse(int argc, char** argv)
{
  print_usage(argc, argv);
  return kBoardctlExitRefused;
}

// " error <keyword> needs a value (<what>)" on standard error, naming next when it is what
// follows the keyword instead of a value.
void say_missing_value(const char* keyword, const char* what, const char* next)
{
  if (next)
  {
    fprintf(stderr, " error %s needs a value (%s), but \"%s\" follows it\n", keyword, what, next);
  }
  else
  {
    fprintf(stderr, " error %s needs a value (%s)\n", keyword, what);
  }
}

const char kIpWants[] = "the board's address, at most 15 characters";
const char kPortWants[] = "a port 1 to 65535";
}  // namespace

int boardctl_main(int argc, char** argv)
{
  long option = 0;
  char ipaddr[kIpSize];
  int port = kBoardctlDefaultPort;
  char path[kPathSize];
  const char* ip_ptr = defalut_server_ip;
  memset(ipaddr, 0, sizeof(ipaddr));
  memset(path, 0, sizeof(path));

  // With no arguments at all, no error line is printed, only the usage.
  if (argc < 2)
  {
    return refuse(argc, argv);
  }
  if (!read_decimal(argv[1], &option))
  {
    fprintf(stderr, " error invalid option \"%s\", expected a number 0 to 8 as the first argument\n", argv[1]);
    return refuse(argc, argv);
  }
  // This check prints no usage, unlike the other refusals. "4294967298" is refused here as it is,
  // instead of being wrapped to a small option.
  if (option < 0 || option > 8)
  {
    fprintf(stderr, " error invalid option %ld\n", option);
    return kBoardctlExitRefused;
  }

  for (int i = 2; i < argc; ++i)
  {
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // has_value is only used for "-ip". "-port" has its own test below, so that "-5" reaches
    // read_port and is reported as an invalid port.
    const bool has_value = next && next[0] && next[0] != '-';
    if (strcmp(argv[i], "-ip") == 0)
    {
      if (!has_value)
      {
        // An empty value is reported as missing without quoting it: an empty string is passed on
        // as null.
        say_missing_value("-ip", kIpWants, next && next[0] ? next : nullptr);
        return refuse(argc, argv);
      }
      const size_t len = strlen(next);
      // With 16 bytes in kIpSize, a value of 15 characters still leaves room for the NUL. A value
      // of 16 characters or more is refused.
      if (len >= kIpSize)
      {
        fprintf(stderr, " error invalid address \"%s\" (%zu characters), expected at most %zu characters\n", next, len,
                kIpSize - 1);
        return refuse(argc, argv);
      }
      // Clearing the buffer first means that a later, shorter "-ip" leaves no bytes of an earlier
      // one, so the last value given wins.
      memset(ipaddr, 0, sizeof(ipaddr));
      memcpy(ipaddr, next, len);
      ++i;
    }
    else if (strcmp(argv[i], "-port") == 0)
    {
      // An empty value gets past this test and is then refused by read_port as an invalid port "".
      if (!next || (next[0] == '-' && !isdigit(static_cast<unsigned char>(next[1]))))  // "-5" is a port, refused below
      {
        say_missing_value("-port", kPortWants, next);
        return refuse(argc, argv);
      }
      if (!read_port(next, &port))
      {
        fprintf(stderr, " error invalid port \"%s\", expected a number 1 to 65535\n", next);
        return refuse(argc, argv);
      }
      ++i;
    }
    else if (i == argc - 1 && strcmp(argv[i], "2") == 0)
    {
      // The mode the recorder appends to its board command ("<command> 2"); the option is the
      // first argument.
    }
    else
    {
      fprintf(stderr, " error unexpected argument \"%s\", expected -ip <address> or -port <port>\n", argv[i]);
      return refuse(argc, argv);
    }
  }

  // ipaddr[0] is nonzero only when "-ip" supplied a value, because an empty value was refused
  // above.
  if (ipaddr[0])
  {
    ip_ptr = ipaddr;
  }
  make_cmd_path(path, sizeof(path), ip_ptr, port);  // always fits: at most 21 characters
  printf(" path = %s\n", path);

  // Starting at 1 lets option 0 exit with status 0. The command functions return 0 when the board
  // did not answer every command.
  int answered = 1;
  switch (option)
  {
    case 0:
      print_usage(argc, argv);
      break;
    case 1:
      answered = start_mcs(path);
      break;
    case 2:
      answered = start_all(path);
      break;
    case 3:
      answered = start_cam(path);
      break;
    case 4:
      answered = start_imu(path);
      break;
    case 5:
      answered = stop_mcs(path);
      break;
    case 6:
      answered = stop_all(path);
      break;
    case 7:
      answered = stop_cam(path);
      break;
    case 8:
      answered = stop_imu(path);
      break;
    // The option was already limited to 0 to 8, so no other value gets here.
    default:
      break;
  }
  if (!answered)
  {
    fprintf(stderr, " error option %ld failed: the board at %s did not answer every command\n", option, path);
    return kBoardctlExitFailed;
  }
  return 0;
}
