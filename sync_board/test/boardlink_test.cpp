// boardlink's command path and its limit, and what can be the board's address.
#include "sync_board/boardlink.h"

#include <gtest/gtest.h>

#include <string>

using boardlink::BOARDLINK_PATH_SIZE;
using boardlink::make_board_path;
using boardlink::opts;

TEST(Boardlink, CommandPathMustFitItsBuffer)
{
  // make_board_path takes only the buffer; the address and port come from boardlink::opts, set
  // here and left set after the test.
  char path[BOARDLINK_PATH_SIZE];
  opts.server_ip = "127.0.0.1";
  opts.server_port = 40000;
  EXPECT_TRUE(make_board_path(path));
  EXPECT_STREQ(path, "127.0.0.1:40000");

  // Worked limit: an address of BOARDLINK_PATH_SIZE - 7 characters plus the six of ":40000" fills
  // every byte but the last, which the terminator needs. One more character, counted as 250 in the
  // message, leaves no room, so it is refused.
  opts.server_ip = std::string(BOARDLINK_PATH_SIZE - 1 - 6, 'a');  // with ":40000": 255 characters
  EXPECT_TRUE(make_board_path(path));
  opts.server_ip += "a";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(make_board_path(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " server_ip too long (250 characters): the address, a colon and the port must fit in 255 characters\n");
}

TEST(Boardlink, BoardAddressIsAnIpv4AddressOrAHostName)
{
  // Accepted are four-part dotted addresses and names whose labels hold 1 to 63 letters, digits or
  // inner hyphens, up to 253 characters in all. Refused are the empty string, the all-zero or
  // out-of-range or three-part address, spaces, underscores, edge hyphens and empty labels.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.10", true},
      {"board", true},
      {"board-1.rig.local", true},
      {"1board.example", true},
      {std::string(63, 'a') + ".b", true},
      {"", false},
      {"0.0.0.0", false},
      {"10.0.0.300", false},  // a mistyped address, never looked up as a name
      {"192.168.1", false},
      {"board one", false},
      {"board_1", false},
      {"-board", false},
      {"board-", false},
      {"board..local", false},
      {"board.", false},
      {".board", false},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(boardlink::board_host_syntax_ok(c.first), c.second) << "\"" << c.first << "\"";
  }
}
