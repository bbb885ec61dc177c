// The boardctl program as a process: its command lines, what it prints where, its exit status
// and the frames it sends to the simulated board. Every run that could send passes 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <test_harness/ros_graph.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_peer.h"

using board_sim::BoardPeer;
using board_sim::CommandMode;
using board_sim::SentFrame;

namespace
{
using Clock = std::chrono::steady_clock;

struct ToolRun
{
  int exit_code = -1;  // -1: killed, or still running at the deadline
  std::string out;     // standard output
  std::string err;     // standard error
};

std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with args until it ends (killed after 60 s), behind prefix when one is given
// (a command that runs the program, such as "unshare -n --").
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
{
  char out_name[] = "/tmp/boardctl_program_test_out_XXXXXX";
  char err_name[] = "/tmp/boardctl_program_test_err_XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  std::vector<std::string> all = prefix;
  all.push_back(BOARDCTL_PROGRAM);
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = common_testing::spawn_child(all, out_fd, err_fd);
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
  run.out = read_file(out_name);
  run.err = read_file(err_name);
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

std::string path_line(const std::string& path) { return " path = " + path + "\n"; }

std::string command_line(const std::vector<std::string>& args)
{
  std::string line = "boardctl";
  for (const auto& a : args)
  {
    line += " " + a;
  }
  return line;
}

// The prefix that runs a program without a network of its own ("unshare -n --": a namespace with
// only a loopback that is down), or none when this machine cannot make one.
std::vector<std::string> without_network()
{
  const std::vector<std::string> prefix = {"unshare", "-n", "--"};
  std::vector<std::string> probe = prefix;
  probe.push_back("true");
  const int null_fd = open("/dev/null", O_WRONLY);
  const pid_t pid = common_testing::spawn_child(probe, null_fd, null_fd);
  close(null_fd);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
  {
    return prefix;
  }
  return {};
}
}  // namespace

TEST(BoardctlProgram, OptionZeroPrintsThePathOfAcceptedCommandLines)
{
  // Option 0 only prints: the path the other options would use, then the usage.
  const std::string dflt = MCS_DEFAULT_IP;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"0"}, dflt + ":4000"},
      {{"0", "-ip", "127.000.000.001"}, "127.000.000.001:4000"},  // -ip: at most 15 characters
      {{"0", "-ip", "127.0.0.1", "-port", "1"}, "127.0.0.1:1"},
      {{"0", "-ip", "127.0.0.1", "-port", "4001"}, "127.0.0.1:4001"},
      {{"0", "-ip", "127.0.0.1", "-port", "40000"}, "127.0.0.1:40000"},
      {{"0", "-ip", "127.0.0.1", "-port", "65535"}, "127.0.0.1:65535"},
      // in any order; a keyword given twice takes the last value
      {{"0", "-port", "4002", "-ip", "127.0.0.1"}, "127.0.0.1:4002"},
      {{"0", "-port", "4001", "-port", "4002"}, dflt + ":4002"},
      // the "2" the recorder appends to its board command is passed over
      {{"0", "-ip", "127.0.0.1", "-port", "4001", "2"}, "127.0.0.1:4001"},
      {{"0", "2"}, dflt + ":4000"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(command_line(c.first));
    const ToolRun run = run_tool(c.first);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, path_line(c.second) + usage());
    EXPECT_EQ(run.err, "");
  }
}

TEST(BoardctlProgram, ARefusedCommandLineSaysWhyAndSendsNothing)
{
  // Run without a network, so that even a line taken by mistake could not reach the board's
  // built-in address; and no " path = " line shows that no command was even tried. Where no such
  // namespace can be made, the option becomes 0, which sends nothing either.
  const std::vector<std::string> no_network = without_network();
  const common_testing::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const std::string ip = "the board's address, at most 15 characters";
  struct Case
  {
    std::vector<std::string> args;
    std::string err;
    bool usage;  // the usage follows on standard output
  };
  const Case cases[] = {
      {{}, "", true},
      {{"start"}, " error invalid option \"start\", expected a number 0 to 8 as the first argument\n", true},
      {{"x3"}, " error invalid option \"x3\", expected a number 0 to 8 as the first argument\n", true},
      // the recorder's board command without the option first
      {{"-ip", "127.0.0.1", "-port", port, "2"},
       " error invalid option \"-ip\", expected a number 0 to 8 as the first argument\n",
       true},
      {{"9", "-ip", "127.0.0.1", "-port", port}, " error invalid option 9\n", false},
      {{"-1", "-ip", "127.0.0.1", "-port", port}, " error invalid option -1\n", false},
      {{"4294967298", "-ip", "127.0.0.1"}, " error invalid option 4294967298\n", false},  // not wrapped to 2
      {{"1", "-ip"}, " error -ip needs a value (" + ip + ")\n", true},
      {{"1", "-ip", ""}, " error -ip needs a value (" + ip + ")\n", true},
      {{"1", "-ip", "-port", port}, " error -ip needs a value (" + ip + "), but \"-port\" follows it\n", true},
      {{"1", "-ip", "127.000.000.0001"},
       " error invalid address \"127.000.000.0001\" (16 characters), expected at most 15 characters\n",
       true},
      {{"1", "-ip", "127.0.0.1", "-port"}, " error -port needs a value (a port 1 to 65535)\n", true},
      {{"1", "-port", "-ip", "127.0.0.1"},
       " error -port needs a value (a port 1 to 65535), but \"-ip\" follows it\n",
       true},
      {{"1", "-ip", "127.0.0.1", "-port", "0"}, " error invalid port \"0\", expected a number 1 to 65535\n", true},
      {{"1", "-ip", "127.0.0.1", "-port", "-5"}, " error invalid port \"-5\", expected a number 1 to 65535\n", true},
      {{"1", "-ip", "127.0.0.1", "-port", "65536"},
       " error invalid port \"65536\", expected a number 1 to 65535\n",
       true},
      {{"1", "-ip", "127.0.0.1", "-port", "abc"}, " error invalid port \"abc\", expected a number 1 to 65535\n", true},
      {{"1", "-ip", "127.0.0.1", "-port", "4001x"},
       " error invalid port \"4001x\", expected a number 1 to 65535\n",
       true},
      {{"1", "-ip", "127.0.0.1", "-port", "99999999999999999999"},
       " error invalid port \"99999999999999999999\", expected a number 1 to 65535\n",
       true},
      {{"1", "-port", port, "-port", "x"}, " error invalid port \"x\", expected a number 1 to 65535\n", true},
      {{"1", "-ip", "127.0.0.1", "-prot", port},
       " error unexpected argument \"-prot\", expected -ip <address> or -port <port>\n",
       true},
      {{"1", "stray", "-ip", "127.0.0.1"},
       " error unexpected argument \"stray\", expected -ip <address> or -port <port>\n",
       true},
      // only one "2", and only as the last argument, is the recorder's
      {{"1", "-ip", "127.0.0.1", "-port", port, "3"},
       " error unexpected argument \"3\", expected -ip <address> or -port <port>\n",
       true},
      {{"1", "-ip", "127.0.0.1", "2", "-port", port},
       " error unexpected argument \"2\", expected -ip <address> or -port <port>\n",
       true},
      {{"2", "-ip", "127.0.0.1", "-port", port, "2", "2"},
       " error unexpected argument \"2\", expected -ip <address> or -port <port>\n",
       true},
  };
  for (const Case& c : cases)
  {
    std::vector<std::string> args = c.args;
    if (no_network.empty() && !args.empty() && args[0] >= "1" && args[0] <= "8" && args[0].size() == 1)
    {
      args[0] = "0";
    }
    SCOPED_TRACE(command_line(args));
    const ToolRun run = run_tool(args, no_network);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, c.usage ? usage() : "");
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
    const ToolRun run = run_tool({c.option, "-ip", "127.0.0.1", "-port", std::to_string(board.port())});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, path_line(board.path()) + c.lines);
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
    // As the recorder runs it: its board command with " 2" appended.
    const ToolRun run = run_tool({c.option, "-port", std::to_string(board.port()), "-ip", "127.0.0.1", "2"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, path_line(board.path()) + c.lines);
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

TEST(BoardctlProgram, ABoardThatDoesNotAnswerEndsWithStatusOne)
{
  const common_testing::ClosedPort closed;  // nobody listens there
  const std::string port = std::to_string(closed.port());
  BoardPeer silent(CommandMode::kSilent);  // takes the connection, never answers
  struct Case
  {
    std::vector<std::string> args;
    std::string path;
    std::string lines;  // after the path line
  };
  const Case cases[] = {
      {{"2", "-ip", "127.0.0.1", "-port", port},
       "127.0.0.1:" + port,
       " start_mcs writetcpcli failed, msg = connect error (111)\n"
       " start_cam writetcpcli failed, msg = connect error (111)\n"
       " start_imu writetcpcli failed, msg = connect error (111)\n"},
      {{"5", "-ip", "127.0.0.1", "-port", std::to_string(silent.port())},
       silent.path(),
       " stop_all readtcpcli failed, msg = timeout\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(command_line(c.args));
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, path_line(c.path) + c.lines);
    EXPECT_EQ(run.err,
              " error option " + c.args[0] + " failed: the board at " + c.path + " did not answer every command\n");
  }
  EXPECT_EQ(silent.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));
}
