// boardlink's command path and its limit.
#include "sync_board/boardlink.h"

#include <gtest/gtest.h>

#include <string>

using boardlink::BOARDLINK_PATH_SIZE;
using boardlink::make_board_path;
using boardlink::opts;

TEST(Boardlink, CommandPathMustFitItsBuffer)
{
  char path[BOARDLINK_PATH_SIZE];
  opts.server_ip = "127.0.0.1";
  opts.server_port = 40000;
  EXPECT_TRUE(make_board_path(path));
  EXPECT_STREQ(path, "127.0.0.1:40000");

  opts.server_ip = std::string(BOARDLINK_PATH_SIZE - 1 - 6, 'a');  // with ":40000": 255 characters
  EXPECT_TRUE(make_board_path(path));
  opts.server_ip += "a";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(make_board_path(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " server_ip too long (250 characters): the address, a colon and the port must fit in 255 characters\n");
}
