// boardlink's helpers: the work_dir rule, the log file's name and the command path's limit.
#include "sync_board/boardlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Boardlink, WorkDirStandsForHomeOnlyForItsThreeWords)
{
  struct Case
  {
    const char* param;
    const char* home;
    bool ok;
    const char* dir;
  };
  const Case cases[] = {
      {"", "/home/rig", true, "/home/rig"},
      {"~", "/home/rig", true, "/home/rig"},
      {"/xxx", "/home/rig", true, "/home/rig"},
      {"/data", "/home/rig", true, "/data"},
      {"~/data", "/home/rig", true, "~/data"},
      {"/xxx/y", "/home/rig", true, "/xxx/y"},
      {"/data", nullptr, true, "/data"},
      {"~", nullptr, false, "unchanged"},
      {"", "", false, "unchanged"},
      {"/xxx", nullptr, false, "unchanged"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("work_dir \"") + c.param + "\" HOME " + (c.home ? c.home : "unset"));
    std::string dir = "unchanged";
    EXPECT_EQ(resolve_work_dir(c.param, c.home, &dir), c.ok);
    EXPECT_EQ(dir, c.dir);
  }
}

TEST(Boardlink, LogFileNameIsTheUtcStartTime)
{
  char name[BOARDLINK_PATH_SIZE];
  const epoch ep = {2024, 3, 7, 9, 5, 59.7};
  ASSERT_EQ(make_log_file_name(name, sizeof(name), "/data", ep), 1);
  EXPECT_STREQ(name, "/data/boardctl_2024_03_07_09_05_60.log");

  // A directory that leaves no room for the name: refused, nothing written past the buffer.
  const std::string fits(BOARDLINK_PATH_SIZE - 1 - strlen("/boardctl_2024_03_07_09_05_60.log"), 'd');
  ASSERT_EQ(make_log_file_name(name, sizeof(name), fits.c_str(), ep), 1);
  EXPECT_EQ(strlen(name), static_cast<size_t>(BOARDLINK_PATH_SIZE - 1));
  char guarded[BOARDLINK_PATH_SIZE + 1];
  guarded[BOARDLINK_PATH_SIZE] = 'G';
  EXPECT_EQ(make_log_file_name(guarded, BOARDLINK_PATH_SIZE, (fits + "d").c_str(), ep), 0);
  EXPECT_STREQ(guarded, "");
  EXPECT_EQ(guarded[BOARDLINK_PATH_SIZE], 'G');
  EXPECT_EQ(make_log_file_name(name, sizeof(name), nullptr, ep), 0);
}

TEST(Boardlink, CommandPathMustFitItsBuffer)
{
  char path[BOARDLINK_PATH_SIZE];
  server_ip = "127.0.0.1";
  server_port = 40000;
  EXPECT_TRUE(make_board_path(path));
  EXPECT_STREQ(path, "127.0.0.1:40000");

  server_ip = std::string(BOARDLINK_PATH_SIZE - 1 - 6, 'a');  // with ":40000": 255 characters
  EXPECT_TRUE(make_board_path(path));
  server_ip += "a";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(make_board_path(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " server_ip too long (250 characters): the address, a colon and the port must fit in 255 characters\n");
}
