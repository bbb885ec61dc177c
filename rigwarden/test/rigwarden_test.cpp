#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ros/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <common/mcs_cmd.h>
#include "rigwarden/run_dir.h"
#include "rigwarden/stop_mcs.h"

namespace
{
uint16_t crc16Modbus(const unsigned char* p, int n)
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

bool isDir(const std::string& p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A board on 127.0.0.1 for one connection: records what it receives and answers, closes, or
// stays silent until it is destroyed.
class BoardPeer
{
 public:
  enum Mode
  {
    kAnswer,
    kClose,
    kSilent
  };

  explicit BoardPeer(Mode mode) : mode_(mode)
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BoardPeer()
  {
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<unsigned char> received()
  {
    thread_.join();  // the exchange is over once the client closed
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve()
  {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0)
    {
      return;
    }
    unsigned char buf[64];
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    if (n > 0)
    {
      received_.assign(buf, buf + n);
    }
    if (mode_ == kAnswer)
    {
      send(c, "K", 1, MSG_NOSIGNAL);
    }
    if (mode_ != kClose)
    {
      // Wait until the client has closed (or the test ends).
      while (!done_ && recv(c, buf, sizeof(buf), 0) > 0)
      {
      }
    }
    close(c);
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::vector<unsigned char> received_;
  std::thread thread_;
};

// Runs stop_mcs against 127.0.0.1:port and returns what it printed.
int stopMcs(int port, std::string* out, const std::string& ip = "127.0.0.1")
{
  mcs_ip = ip;
  boardctl_port = port;
  ::testing::internal::CaptureStdout();
  int r = stop_mcs();
  *out = ::testing::internal::GetCapturedStdout();
  return r;
}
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
    uint16_t crc = crc16Modbus(f, 4);
    EXPECT_EQ(f[4], crc >> 8) << "frame " << i;
    EXPECT_EQ(f[5], crc & 0xFF) << "frame " << i;
  }
}

TEST(RunDir, DataRootRule)
{
  struct
  {
    const char* param;
    const char* home;
    bool ok;
    const char* root;
  } cases[] = {
      {"", "/home/rig", true, "/home/rig"},     {"~", "/home/rig", true, "/home/rig"},
      {"/xxx", "/home/rig", true, "/home/rig"}, {"/data", "/home/rig", true, "/data"},
      {"rel/dir/", nullptr, true, "rel/dir/"},  {"~", nullptr, false, "untouched"},
      {"/xxx", nullptr, false, "untouched"},    {"~/data", "/home/rig", true, "~/data"},
  };
  for (const auto& c : cases)
  {
    std::string root = "untouched";
    EXPECT_EQ(resolve_data_root(c.param, c.home, &root), c.ok) << c.param;
    EXPECT_EQ(root, c.root) << c.param;
  }
}

TEST(RunDir, MakesTheTimeNamedTreeAndAnswersItToEveryone)
{
  char templ[] = "/tmp/rigwarden_test.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string root = templ;

  // Without a clock the naming throws: its text goes to standard error and nothing is made.
  work_dir = root + "/data";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(mkdir_path());
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(isDir(root + "/data"));

  ros::Time::init();
  ros::Time::setNow(ros::Time(1614834367, 500000000));  // 2021-03-04 05:06:07.5 UTC
  work_dir = root + "/data";
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(mkdir_path());
  ::testing::internal::GetCapturedStdout();
  const std::string run = root + "/data/2021-03-04-05-06-07";
  EXPECT_EQ(work_dir, run);
  for (const char* f : {"", "/camera", "/lidar", "/imu", "/log", "/gps"})
  {
    EXPECT_TRUE(isDir(run + f)) << f;
  }

  for (const char* name : {"", "imu", "record", "camera"})
  {
    common::data_save_path_ros_srv::Request req;
    common::data_save_path_ros_srv::Response res;
    req.name = name;
    EXPECT_TRUE(save_path_service(req, res));
    EXPECT_EQ(res.path, run);
  }

  // A second start within the same second uses the tree again, silently.
  work_dir = root + "/data";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(mkdir_path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(work_dir, run);

  // A data root that cannot be made: the creation messages, still true, and the path answered.
  std::ofstream(root + "/file.txt") << "x";
  work_dir = root + "/file.txt/data/";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(mkdir_path());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not a directory path"), std::string::npos);
  EXPECT_EQ(work_dir, root + "/file.txt/data//2021-03-04-05-06-07");  // the doubled slash stays

  std::filesystem::remove_all(root);
}

TEST(StopMcs, OneFrameOneReply)
{
  std::string out;
  {
    BoardPeer board(BoardPeer::kAnswer);
    EXPECT_EQ(stopMcs(board.port(), &out), 1);
    EXPECT_EQ(out, " stop mcs successfully\n");
    EXPECT_EQ(board.received(), std::vector<unsigned char>(MCS_STOP, MCS_STOP + MCS_CMD_LEN));
  }
  {
    BoardPeer board(BoardPeer::kClose);
    EXPECT_EQ(stopMcs(board.port(), &out), 0);
    EXPECT_EQ(out.rfind(" stop_all readtcpcli failed, msg = ", 0), 0u) << out;
  }
  {
    BoardPeer board(BoardPeer::kSilent);  // accepts and never answers: bounded by the client
    EXPECT_EQ(stopMcs(board.port(), &out), 0);
    EXPECT_EQ(out.rfind(" stop_all readtcpcli failed, msg = ", 0), 0u) << out;
  }
  int unused_port;
  {
    BoardPeer board(BoardPeer::kClose);
    unused_port = board.port();
  }
  EXPECT_EQ(stopMcs(unused_port, &out), 0);  // nobody listens any more
  EXPECT_EQ(out, " stop_all writetcpcli failed, msg = connect error (111)\n");

  EXPECT_EQ(stopMcs(4000, &out, std::string(300, 'a')), 0);
  EXPECT_EQ(out.rfind(" stop_all tcp client open failed, path = aaaa", 0), 0u) << out;
  EXPECT_NE(out.find("too long"), std::string::npos) << out;
}
