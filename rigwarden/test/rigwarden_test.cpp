// The device manager's pieces: the command frames, the run directory and the board stop against
// the simulated board's command peer.
#include <board_sim/board_peer.h>
#include <board_wire/mcs_cmd.h>
#include <gtest/gtest.h>
#include <ros/time.h>
#include <sys/stat.h>
#include <test_harness/temp_dir.h>

#include <fstream>
#include <string>
#include <vector>

#include "rigwarden/options.h"
#include "rigwarden/run_dir.h"
#include "rigwarden/stop_mcs.h"

using board_sim::BoardPeer;
using board_sim::CommandMode;
using board_sim::SentFrame;

namespace
{
uint16_t crc16_modbus(const unsigned char* p, int n)
{
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; i++)
  {
    crc ^= p[i];
    for (int b = 0; b < 8; b++)
    {
      crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
  }
  return crc;
}

bool is_dir(const std::string& p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs the board stop against ip:port and returns what it printed.
int run_stop_mcs(int port, std::string* out, const std::string& ip = "127.0.0.1")
{
  ::testing::internal::CaptureStdout();
  int r = rigwarden::stop_mcs(ip, port);
  *out = ::testing::internal::GetCapturedStdout();
  return r;
}

const std::vector<SentFrame> kOneStopFrame = {{1, "MCS_STOP"}};
}  // namespace

TEST(CommandFrames, CarryTheirCrcHighByteFirst)
{
  const unsigned char* frames[] = {MCS_START, MCS_STOP, CAM_START, CAM_STOP, IMU_START, IMU_STOP};
  const int groups[] = {2, 2, 3, 3, 4, 4};
  for (int i = 0; i < 6; i++)
  {
    const unsigned char* f = frames[i];
    EXPECT_EQ(f[0], '$');
    EXPECT_EQ(f[1], groups[i]);
    EXPECT_EQ(f[2], i % 2 == 0 ? 1 : 2);
    EXPECT_EQ(f[3], 0);
    uint16_t crc = crc16_modbus(f, 4);
    EXPECT_EQ(f[4], crc >> 8) << "frame " << i;
    EXPECT_EQ(f[5], crc & 0xFF) << "frame " << i;
  }
}

TEST(RunDir, MakesTheTimeNamedTreeAndAnswersItToEveryone)
{
  const common_testing::TempDir tmp("rigwarden_test");
  const std::string root = tmp.path();

  // Without a clock the naming throws: its text goes to standard error and nothing is made.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rigwarden::mkdir_path(root + "/data"));
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(is_dir(root + "/data"));

  ros::Time::init();
  ros::Time::setNow(ros::Time(1614834367, 500000000));  // 2021-03-04 05:06:07.5 UTC
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(rigwarden::mkdir_path(root + "/data"));
  ::testing::internal::GetCapturedStdout();
  const std::string run = root + "/data/2021-03-04-05-06-07";
  EXPECT_EQ(rigwarden::work_dir, run);
  for (const char* f : {"", "/camera", "/lidar", "/imu", "/log", "/gps"})
  {
    EXPECT_TRUE(is_dir(run + f)) << f;
  }

  for (const char* name : {"", "imu", "record", "camera"})
  {
    common::data_save_path_ros_srv::Request req;
    common::data_save_path_ros_srv::Response res;
    req.name = name;
    EXPECT_TRUE(rigwarden::save_path_service(req, res));
    EXPECT_EQ(res.path, run);
  }

  // A second start within the same second uses the tree again, silently.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rigwarden::mkdir_path(root + "/data"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rigwarden::work_dir, run);

  // A data root that cannot be made: the creation messages, still true, and the path answered.
  std::ofstream(root + "/file.txt") << "x";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rigwarden::mkdir_path(root + "/file.txt/data/"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not a directory path"), std::string::npos);
  EXPECT_EQ(rigwarden::work_dir, root + "/file.txt/data//2021-03-04-05-06-07");  // the doubled slash stays
  // Said once, with the reason, for the run directory (not again for each of its folders).
  EXPECT_EQ(err.find(" error, run directory " + rigwarden::work_dir +
                     " is unusable: Not a directory; it is still answered, but no node can write there\n"),
            err.rfind(" error, "))
      << err;
  EXPECT_EQ(err.find(" error, run folder "), std::string::npos) << err;
}

// A relative data root is taken from the current folder once, at the device manager.
TEST(Options, AbsoluteDir)
{
  const struct
  {
    std::string dir, cwd, want;
  } cases[] = {
      {"/data", "/home/rig", "/data"},
      {"data", "/home/rig", "/home/rig/data"},
      {"./data/", "/home/rig", "/home/rig/data/"},
      {".//data", "/home/rig", "/home/rig/data"},
      {".", "/home/rig", "/home/rig"},
      {"../data", "/home/rig", "/home/rig/../data"},
      {"data", "/", "/data"},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(rigwarden::absolute_dir(c.dir, c.cwd), c.want) << c.dir << " in " << c.cwd;
  }
}

TEST(StopMcs, OneFrameOneReply)
{
  std::string out;
  {
    BoardPeer board(CommandMode::kAnswer);
    EXPECT_EQ(run_stop_mcs(board.port(), &out), 1);
    EXPECT_EQ(out, " stop mcs successfully\n");
    EXPECT_EQ(board.frames(), kOneStopFrame);
  }
  {
    BoardPeer board(CommandMode::kClose);
    EXPECT_EQ(run_stop_mcs(board.port(), &out), 0);
    EXPECT_EQ(out.rfind(" stop_all readtcpcli failed, msg = ", 0), 0u) << out;
    EXPECT_EQ(board.frames(), kOneStopFrame);
  }
  {
    BoardPeer board(CommandMode::kSilent);  // accepts and never answers: bounded by the client
    EXPECT_EQ(run_stop_mcs(board.port(), &out), 0);
    EXPECT_EQ(out.rfind(" stop_all readtcpcli failed, msg = ", 0), 0u) << out;
    EXPECT_EQ(board.frames(), kOneStopFrame);
  }
  {
    const common_testing::ClosedPort closed;  // nobody listens there
    EXPECT_EQ(run_stop_mcs(closed.port(), &out), 0);
  }
  EXPECT_EQ(out, " stop_all writetcpcli failed, msg = connect error (111)\n");

  // Too long for the command path: the cut path is shown and nothing is connected.
  EXPECT_EQ(run_stop_mcs(4000, &out, std::string(300, 'a')), 0);
  EXPECT_EQ(out.rfind(" stop_all tcp client open failed, path = " + std::string(255, 'a') + ", msg = ", 0), 0u) << out;
  EXPECT_NE(out.find("msg = board address too long (305 characters, at most 255 with the port)\n"), std::string::npos)
      << out;
}
