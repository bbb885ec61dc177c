// The board_sim program from its command line: a bounded run, a stop by signal, its log lines
// and its refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <test_harness/ros_graph.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_sim/encode.h"
#include "loopback.h"

using board_sim_test::TcpClient;
using board_sim_test::UdpReceiver;

namespace
{
// The program run as a child, its standard output and error in one temporary file. Ended by
// its PID (SIGKILL) if the test leaves it running; it also dies with the test process.
class Program
{
 public:
  explicit Program(const std::vector<std::string>& args)
  {
    char name[] = "/tmp/board_sim_program_test_XXXXXX";
    const int fd = mkstemp(name);
    log_ = name;
    std::vector<std::string> all = {BOARD_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = common_testing::spawn_child(all, fd, fd);
    close(fd);
  }
  ~Program()
  {
    if (running_)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_.c_str());
  }

  pid_t pid() const { return pid_; }

  std::string output() const
  {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool waitForOutput(const std::string& text, double timeout_s)
  {
    return common_testing::wait_for_text(log_, text, timeout_s);
  }

  // The exit code, or -1 when the program has not ended by itself within timeout_s or was killed.
  int waitExit(double timeout_s)
  {
    int code = -1;
    common_testing::wait_for(
        [&]
        {
          int status = 0;
          if (running_ && waitpid(pid_, &status, WNOHANG) == pid_)
          {
            running_ = false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          }
          return !running_;
        },
        timeout_s);
    return code;
  }

 private:
  pid_t pid_ = -1;
  bool running_ = true;
  std::string log_;
};
// The port of the line "board_sim: command peer on 127.0.0.1:<port>, ..." in out; 0 without one.
int command_port_in(const std::string& out)
{
  const std::string prefix = "board_sim: command peer on 127.0.0.1:";
  const size_t at = out.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + prefix.size());
}
}  // namespace

TEST(Program, BoundedRunSendsTheAskedCountAndLogsIt)
{
  UdpReceiver imu_rx, trig_rx, sync_rx;
  // The run lasts long enough for the datagrams and the command exchange below even on a loaded
  // machine; it ends by itself then.
  Program p({"--imu-port", std::to_string(imu_rx.port()), "--imu-rate", "100", "--imu-count", "30", "--trigger-port",
             std::to_string(trig_rx.port()), "--trigger-count", "4", "--sync-port", std::to_string(sync_rx.port()),
             "--command-port", "any", "--stream-from-start", "--no-digits", "10", "--duration", "10"});
  ASSERT_TRUE(p.waitForOutput("board_sim: ready", 60.0)) << p.output();
  const int command_port = command_port_in(p.output());
  ASSERT_GT(command_port, 0) << p.output();
  EXPECT_EQ(imu_rx.receive(30, 30.0).size(), 30u);
  EXPECT_EQ(trig_rx.receive(4, 30.0).size(), 4u);
  EXPECT_GE(sync_rx.receive(1, 30.0).size(), 1u);
  {
    // The command peer answers while the run lasts (its stop frame ends the streams).
    TcpClient client(command_port);
    ASSERT_GE(client.fd(), 0);
    unsigned char stop[6];
    board_sim::encode_board_command(MCS_GROUP_BOARD, MCS_ACTION_STOP, stop);
    ASSERT_TRUE(client.send(stop, 6));
    std::vector<unsigned char> reply;
    EXPECT_EQ(client.receive(&reply, 5.0), 6);
  }
  EXPECT_EQ(p.waitExit(60.0), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("board_sim: imu stim300 datagrams to 127.0.0.1:" + std::to_string(imu_rx.port())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("board_sim: command peer on 127.0.0.1:" + std::to_string(command_port) + ", mode answer"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("24 02 02 00 74 AA MCS_STOP, crc ok, answered"), std::string::npos) << out;
  EXPECT_NE(out.find("board_sim: stopping (duration over)"), std::string::npos) << out;
  EXPECT_NE(out.find("board_sim: sent imu=30 trigger=4 sync="), std::string::npos) << out;
  EXPECT_NE(out.find("board_sim: imu last_seq=30 send_errors=0 bad_crc=0 wrong_length=0 no_digits=3 "),
            std::string::npos)
      << out;
}

TEST(Program, StopsOnSigintAndSigtermAndPrintsItsPseudoTerminal)
{
  for (int sig : {SIGINT, SIGTERM})
  {
    Program p({"--imu-port", "0", "--trigger-port", "0", "--sync-port", "0", "--command-port", "0", "--serial-pty"});
    ASSERT_TRUE(p.waitForOutput("board_sim: ready", 60.0)) << p.output();
    EXPECT_NE(p.output().find("board_sim: serial pty /dev/pts/"), std::string::npos) << p.output();
    kill(p.pid(), sig);
    EXPECT_EQ(p.waitExit(60.0), 0) << p.output();
    EXPECT_NE(p.output().find("board_sim: stopping (signal)"), std::string::npos) << p.output();
  }
}

TEST(Program, HelpAndRefusals)
{
  Program help({"--help"});
  EXPECT_EQ(help.waitExit(60.0), 0);
  EXPECT_NE(help.output().find("usage: board_sim"), std::string::npos);

  Program bad({"--ip", "127.0.0.1"});
  EXPECT_EQ(bad.waitExit(60.0), 2);
  EXPECT_NE(bad.output().find("board_sim: unknown option '--ip'"), std::string::npos) << bad.output();

  // A port already taken: the program says so and ends at once.
  Program holder({"--imu-port", "0", "--trigger-port", "0", "--sync-port", "0", "--command-port", "any"});
  ASSERT_TRUE(holder.waitForOutput("board_sim: ready", 60.0)) << holder.output();
  const int port = command_port_in(holder.output());
  ASSERT_GT(port, 0) << holder.output();
  Program second(
      {"--imu-port", "0", "--trigger-port", "0", "--sync-port", "0", "--command-port", std::to_string(port)});
  EXPECT_EQ(second.waitExit(60.0), 1);
  EXPECT_NE(second.output().find("tcp bind 127.0.0.1:" + std::to_string(port)), std::string::npos) << second.output();
  kill(holder.pid(), SIGTERM);
  EXPECT_EQ(holder.waitExit(60.0), 0);
}
