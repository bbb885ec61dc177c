// The boardctl program as a process: its command lines, what it prints where, its exit status
// and the frames it sends to the simulated board. Every run that could send passes 127.0.0.1.
#include <common/testing/ros_graph.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_peer.h"

using board_sim::CommandMode;
using boardctl_test::BoardPeer;
using boardctl_test::SentFrame;

namespace
{
using Clock = std::chrono::steady_clock;

struct ToolRun
{
  int exit_code = -1;  // -1: killed, or still running at the deadline
  std::string out;     // standard output
  std::string err;     // standard error
};

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with args until it ends (killed after 60 s).
ToolRun runTool(const std::vector<std::string>& args)
{
  char out_name[] = "/tmp/boardctl_program_test_out_XXXXXX";
  char err_name[] = "/tmp/boardctl_program_test_err_XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  std::vector<std::string> all = {BOARDCTL_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = common_testing::spawnChild(all, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
  ToolRun run;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;)
  {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
    {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() >= deadline)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.out = readFile(out_name);
  run.err = readFile(err_name);
  unlink(out_name);
  unlink(err_name);
  return run;
}

std::string usage()
{
  return std::string("\n Usage : ") + BOARDCTL_PROGRAM +
         " option [-ip ip] [-port port]\n"
         "    option\n"
         "            1 - start mcs\n"
         "            2 - start both imu and camera\n"
         "            3 - start camera only\n"
         "            4 - start imu only\n"
         "            5 - stop  mcs\n"
         "            6 - stop  both imu and camera\n"
         "            7 - stop  camera only\n"
         "            8 - stop  imu only\n"
         "\n"
         "    ip      default is " +
         MCS_DEFAULT_IP +
         "\n"
         "    port    default is 4000\n"
         "\n";
}

std::string pathLine(const std::string& path) { return " path = " + path + "\n"; }
}  // namespace

TEST(BoardctlProgram, CommandLinesThatSendNothing)
{
  // None of these contacts a board: option 0 only prints, other runs end before sending.
  const common_testing::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const std::string dflt = MCS_DEFAULT_IP;
  struct Case
  {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage(), ""},
      {{"start"}, usage(), ""},
      {{"x3"}, usage(), ""},
      {{"0"}, pathLine(dflt + ":4000") + usage(), ""},
      {{"9", "-ip", "127.0.0.1", "-port", port}, "", " error invalid option 9\n"},
      {{"-1", "-ip", "127.0.0.1", "-port", port}, "", " error invalid option -1\n"},
      {{"30", "-ip", "127.0.0.1"}, "", " error invalid option 30\n"},
      {{"4294967298", "-ip", "127.0.0.1"}, "", " error invalid option 4294967298\n"},  // not wrapped to 2
      // -ip: at most 15 characters
      {{"0", "-ip", "127.000.000.001"}, pathLine("127.000.000.001:4000") + usage(), ""},
      {{"0", "-ip", "127.000.000.0001"}, pathLine(dflt + ":4000") + usage(), ""},
      // a keyword's value may not begin with "-": "-port" is then a keyword of its own
      {{"0", "-ip", "-port", "4001"}, pathLine(dflt + ":4001") + usage(), ""},
      // -port: 1 to 65535, anything else keeps 4000
      {{"0", "-ip", "127.0.0.1", "-port", "0"}, pathLine("127.0.0.1:4000") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "-5"}, pathLine("127.0.0.1:4000") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "abc"}, pathLine("127.0.0.1:4000") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "4001"}, pathLine("127.0.0.1:4001") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "4001x"}, pathLine("127.0.0.1:4001") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "40000"}, pathLine("127.0.0.1:40000") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "65535"}, pathLine("127.0.0.1:65535") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "65536"}, pathLine("127.0.0.1:4000") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port", "99999999999999999999"}, pathLine("127.0.0.1:4000") + usage(), ""},
      // options in any order, the last accepted value counts, a trailing keyword is passed over
      {{"0", "-port", "4002", "-ip", "127.0.0.1"}, pathLine("127.0.0.1:4002") + usage(), ""},
      {{"0", "-port", "4001", "-port", "4002"}, pathLine(dflt + ":4002") + usage(), ""},
      {{"0", "-port", "4001", "-port", "x"}, pathLine(dflt + ":4001") + usage(), ""},
      {{"0", "-ip", "127.0.0.1", "-port"}, pathLine("127.0.0.1:4000") + usage(), ""},
      {{"0", "-port", "4001", "-ip"}, pathLine(dflt + ":4001") + usage(), ""},
      {{"0", "stray", "-ip", "127.0.0.1"}, pathLine("127.0.0.1:4000") + usage(), ""},
  };
  for (const Case& c : cases)
  {
    std::string line;
    for (const auto& a : c.args)
    {
      line += " " + a;
    }
    SCOPED_TRACE("boardctl" + line);
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(BoardctlProgram, EachOptionSendsItsFrames)
{
  struct Case
  {
    std::string option;
    std::vector<SentFrame> frames;
    std::string lines;  // after the path line
  };
  const Case cases[] = {
      {"1", {{1, "MCS_START"}}, " start mcs successfully\n"},
      {"3", {{1, "CAM_START"}, {1, "MCS_START"}}, " start cam successfully\n"},
      {"3x", {{1, "CAM_START"}, {1, "MCS_START"}}, " start cam successfully\n"},
      {"4", {{1, "IMU_START"}, {1, "MCS_START"}}, " start imu successfully\n"},
      {"5", {{1, "MCS_STOP"}}, " stop all successfully\n"},
      {"7", {{1, "CAM_STOP"}}, " stop cam successfully\n"},
      {"8", {{1, "IMU_STOP"}}, " stop imu successfully\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("option " + c.option);
    BoardPeer board(CommandMode::kAnswer);
    const ToolRun run = runTool({c.option, "-ip", "127.0.0.1", "-port", std::to_string(board.port())});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, pathLine(board.path()) + c.lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(board.frames(), c.frames);
  }
}

TEST(BoardctlProgram, ChainedOptionsPauseOneSecondBetweenConnections)
{
  struct Case
  {
    std::string option;
    std::vector<SentFrame> frames;
    std::string lines;
  };
  const Case cases[] = {
      {"2",
       {{1, "MCS_START"}, {2, "CAM_START"}, {2, "MCS_START"}, {3, "IMU_START"}, {3, "MCS_START"}},
       " start mcs successfully\n start cam successfully\n start imu successfully\n"},
      {"6", {{1, "CAM_STOP"}, {2, "IMU_STOP"}}, " stop cam successfully\n stop imu successfully\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("option " + c.option);
    BoardPeer board(CommandMode::kAnswer);
    const ToolRun run = runTool({c.option, "-port", std::to_string(board.port()), "-ip", "127.0.0.1"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, pathLine(board.path()) + c.lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(board.frames(), c.frames);
    // When the board took in each connection's first frame, by its own clock: the tool's pause
    // lies between the answer to one connection's last frame and the next connection's first.
    std::map<long long, int64_t> first_ns;
    for (const board_sim::command_record_t& r : board.sim().commands())
    {
      first_ns.emplace(r.connection, r.received_ns);
    }
    const long long connections = c.frames.back().first;
    ASSERT_EQ(first_ns.size(), static_cast<size_t>(connections));
    for (long long n = 2; n <= connections; ++n)
    {
      EXPECT_GE((first_ns[n] - first_ns[n - 1]) / 1e9, 0.95) << "pause before connection " << n;
    }
  }
}

TEST(BoardctlProgram, AnUnreachableBoardStillEndsWithStatusZero)
{
  const common_testing::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const ToolRun run = runTool({"2", "-ip", "127.0.0.1", "-port", port});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, pathLine("127.0.0.1:" + port) +
                         " start_mcs writetcpcli failed, msg = connect error (111)\n"
                         " start_cam writetcpcli failed, msg = connect error (111)\n"
                         " start_imu writetcpcli failed, msg = connect error (111)\n");
  EXPECT_EQ(run.err, "");
}
