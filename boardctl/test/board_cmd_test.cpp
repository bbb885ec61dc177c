// The board command functions against the simulated board: frames sent and their connections,
// the success and failure lines, and the chained commands.
#include <common/board_cmd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_peer.h"

using board_sim::BoardPeer;
using board_sim::CommandMode;
using board_sim::RefusedPath;
using board_sim::SentFrame;

namespace
{
using Clock = std::chrono::steady_clock;

// One single command, its word in the failure lines, its frames and its success line.
struct Command
{
  // The label used in SCOPED_TRACE.
  const char* name;
  int (*fn)(const char*);
  // The word the function prints in its failure lines. For stop_mcs this is "stop_all", which
  // differs from its name.
  const char* word;
  // The names of the frames, in the order they are sent on one connection. A stream start sends
  // its own frame, then MCS_START.
  std::vector<std::string> frames;
  // The full success line, newline included.
  const char* done;
};

const std::vector<Command>& commands()
{
  // A function-local static is built once, even when the threads of the silent-board test call
  // commands() at the same time.
  static const std::vector<Command> all = {
      {"start_mcs", start_mcs, "start_mcs", {"MCS_START"}, " start mcs successfully\n"},
      {"stop_mcs", stop_mcs, "stop_all", {"MCS_STOP"}, " stop all successfully\n"},
      {"start_imu", start_imu, "start_imu", {"IMU_START", "MCS_START"}, " start imu successfully\n"},
      {"stop_imu", stop_imu, "stop_imu", {"IMU_STOP"}, " stop imu successfully\n"},
      {"start_cam", start_cam, "start_cam", {"CAM_START", "MCS_START"}, " start cam successfully\n"},
      {"stop_cam", stop_cam, "stop_cam", {"CAM_STOP"}, " stop cam successfully\n"},
  };
  return all;
}

// Runs fn with standard output captured; the result goes to *result.
std::string captured(const std::function<int()>& fn, int* result)
{
  testing::internal::CaptureStdout();
  *result = fn();
  return testing::internal::GetCapturedStdout();
}

// Pairs every name with one connection number and keeps their order, which is the form
// BoardPeer::frames() returns.
std::vector<SentFrame> on_connection(long long connection, const std::vector<std::string>& names)
{
  std::vector<SentFrame> out;
  for (const auto& n : names)
  {
    out.emplace_back(connection, n);
  }
  return out;
}
}  // namespace

TEST(BoardCmd, EachCommandSendsItsFramesOnOneConnectionAndReportsSuccess)
{
  for (const Command& c : commands())
  {
    SCOPED_TRACE(c.name);
    // A fresh board for each command makes connection numbers start at 1 and records only this
    // command's frames.
    BoardPeer board(CommandMode::kAnswer);
    int result = -1;
    const std::string out = captured([&] { return c.fn(board.path().c_str()); }, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, c.done);
    EXPECT_EQ(board.frames(), on_connection(1, c.frames));
  }
}

TEST(BoardCmd, AOneByteReplyIsAnAnswer)
{
  for (const Command& c : commands())
  {
    SCOPED_TRACE(c.name);
    // With ReplyBytes{1} the board answers with only the first byte of each frame, and that single
    // byte must still count as an acknowledgement.
    BoardPeer board(CommandMode::kAnswer, board_sim::ReplyBytes{1});
    int result = -1;
    const std::string out = captured([&] { return c.fn(board.path().c_str()); }, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, c.done);
    EXPECT_EQ(board.frames(), on_connection(1, c.frames));
  }
}

// A start whose caller is stopped once the stream's own frame was answered sends no board start.
TEST(BoardCmd, AStartAskedToStopSendsNoSecondFrame)
{
  const struct
  {
    const char* name;
    int (*fn)(const char*, const std::function<bool()>&);
    const char* word;
    const char* first;
  } cases[] = {{"start_imu", start_imu, "start_imu", "IMU_START"}, {"start_cam", start_cam, "start_cam", "CAM_START"}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    BoardPeer board(CommandMode::kAnswer);
    int asked = 0;
    int result = -1;
    // The predicate returns false on its first call, since asked becomes 1 and 1 > 1 is false. The
    // expected result, a single call and only the first frame sent, mean the start function ends
    // on that false.
    const std::string out = captured([&] { return c.fn(board.path().c_str(), [&] { return ++asked > 1; }); }, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(out, std::string(" ") + c.word + " stopped, next frame not sent\n");
    EXPECT_EQ(board.frames(), on_connection(1, {c.first}));
  }
}

TEST(BoardCmd, ARefusedConnectionFailsAtTheFirstFrame)
{
  for (const Command& c : commands())
  {
    SCOPED_TRACE(c.name);
    int result = -1;
    const RefusedPath refused;
    const std::string out = captured([&] { return c.fn(refused.path().c_str()); }, &result);
    EXPECT_EQ(result, 0);
    // The failure comes from the first write. The line holds the function's word and the client's
    // message, and nothing else is printed.
    EXPECT_EQ(out, std::string(" ") + c.word + " writetcpcli failed, msg = connect error (111)\n");
  }
}

TEST(BoardCmd, ABoardThatClosesWithoutAnsweringGetsOnlyTheFirstFrame)
{
  for (const Command& c : commands())
  {
    SCOPED_TRACE(c.name);
    BoardPeer board(CommandMode::kClose);
    int result = -1;
    const std::string out = captured([&] { return c.fn(board.path().c_str()); }, &result);
    EXPECT_EQ(result, 0);
    // The connect left the address in msg; the closed connection writes no text of its own.
    EXPECT_EQ(out, std::string(" ") + c.word + " readtcpcli failed, msg = 127.0.0.1\n");
    // Only the stream's own frame, or the single frame of a one-frame command, reaches the board.
    // MCS_START never follows an unanswered frame.
    EXPECT_EQ(board.frames(), on_connection(1, {c.frames[0]}));
  }
}

TEST(BoardCmd, ABoardThatNeverAnswersEndsEachCommandWithinTheWaitBound)
{
  // All six at once against one silent board: each gives up after the client's bound and the
  // second frame of a two-frame command is never sent.
  BoardPeer board(CommandMode::kSilent);
  // The path is taken once, so every thread reads the same string while board lives.
  const std::string path = board.path();
  std::vector<int> results(commands().size(), -1);
  testing::internal::CaptureStdout();
  const auto begin = Clock::now();
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands().size(); ++i)
    {
      // Each thread writes only its own slot of results, so no lock is needed. Their output
      // interleaves, so it is checked with find rather than by equality.
      threads.emplace_back([&, i] { results[i] = commands()[i].fn(path.c_str()); });
    }
    for (auto& t : threads)
    {
      t.join();
    }
  }
  const double waited = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(waited, 60.0) << "a command waited far beyond the client's bound";
  std::vector<std::string> names;
  for (size_t i = 0; i < commands().size(); ++i)
  {
    const Command& c = commands()[i];
    EXPECT_EQ(results[i], 0) << c.name;
    EXPECT_NE(out.find(std::string(" ") + c.word + " readtcpcli failed, msg = timeout\n"), std::string::npos)
        << c.name << "\n"
        << out;
    names.push_back(c.frames[0]);
  }
  // Exactly one line per command is printed: the timeout line, with no success line and nothing
  // about a second frame.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(commands().size())) << out;
  std::vector<std::string> got;
  for (const SentFrame& f : board.frames())
  {
    got.push_back(f.second);
  }
  // The threads connect in any order, so only the sorted names of the first frames are compared,
  // without their connection numbers.
  std::sort(got.begin(), got.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got, names);
}

TEST(BoardCmd, PathsThatCannotBeUsed)
{
  // An empty or absent path fails silently; a path the client refuses prints its open failure.
  struct Case
  {
    const char* path;
    const char* msg;  // null: nothing printed
  };
  // A path without a colon yields "port error: " with nothing after it. A port with a non-digit in
  // it is echoed after "port error: ".
  const Case cases[] = {
      {"", nullptr},
      {nullptr, nullptr},
      {"127.0.0.1:x4000", "port error: x4000"},
      {"127.0.0.1", "port error: "},
  };
  for (const Command& c : commands())
  {
    for (const Case& k : cases)
    {
      SCOPED_TRACE(std::string(c.name) + " path " + (k.path ? k.path : "(null)"));
      int result = -1;
      const std::string out = captured([&] { return c.fn(k.path); }, &result);
      EXPECT_EQ(result, 0);
      const std::string expected =
          k.msg ? std::string(" ") + c.word + " tcp client open failed, path = " + k.path + ", msg = " + k.msg + "\n"
                : "";
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(BoardCmd, StartAllStartsTheBoardThenEachStreamOnThreeConnections)
{
  BoardPeer board(CommandMode::kAnswer);
  testing::internal::CaptureStdout();
  const auto begin = Clock::now();
  const int result = start_all(board.path().c_str());
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " start mcs successfully\n start cam successfully\n start imu successfully\n");
  // start_mcs, start_cam and start_imu each use a connection of their own, numbered 1 to 3, and
  // each stream start repeats MCS_START after its own frame.
  EXPECT_EQ(board.frames(),
            (std::vector<SentFrame>{
                {1, "MCS_START"}, {2, "CAM_START"}, {2, "MCS_START"}, {3, "IMU_START"}, {3, "MCS_START"}}));
  // Two one-second pauses, with 0.05 s allowed for clock granularity.
  EXPECT_GE(took, 1.95) << "the two one-second pauses";
}

TEST(BoardCmd, StartAllGoesOnAfterEachFailure)
{
  const RefusedPath refused;
  const std::string path = refused.path();
  testing::internal::CaptureStdout();
  const auto begin = Clock::now();
  const int result = start_all(path.c_str());
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " start_mcs writetcpcli failed, msg = connect error (111)\n"
            " start_cam writetcpcli failed, msg = connect error (111)\n"
            " start_imu writetcpcli failed, msg = connect error (111)\n");
  // Every step fails, yet all three are tried and both pauses are still taken.
  EXPECT_GE(took, 1.95) << "the two one-second pauses";
}

TEST(BoardCmd, StopAllStopsEachStreamAndNotTheBoard)
{
  BoardPeer board(CommandMode::kAnswer);
  testing::internal::CaptureStdout();
  EXPECT_EQ(stop_all(board.path().c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " stop cam successfully\n stop imu successfully\n");
  // stop_all sends no MCS_STOP. Only stop_mcs stops the board.
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "CAM_STOP"}, {2, "IMU_STOP"}}));
}

TEST(BoardCmd, CommandPathIsAddressColonPortAndNeverOverruns)
{
  char path[32];
  EXPECT_EQ(make_cmd_path(path, sizeof(path), "127.0.0.1", 40000), 1);
  EXPECT_STREQ(path, "127.0.0.1:40000");

  char small[16];
  memset(small, 'Z', sizeof(small));
  // A size of 15 cannot hold 15 characters and the NUL. The function returns 0, ends the string at
  // the last byte it was given and writes nothing past it.
  EXPECT_EQ(make_cmd_path(small, 15, "127.0.0.1", 40000), 0);  // 15 characters need 16
  EXPECT_EQ(small[14], '\0');
  EXPECT_EQ(small[15], 'Z');
  EXPECT_EQ(make_cmd_path(small, sizeof(small), "127.0.0.1", 40000), 1);

  // A null address gives 0 and an empty string. A null buffer gives 0 without being written.
  EXPECT_EQ(make_cmd_path(path, sizeof(path), nullptr, 4000), 0);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(make_cmd_path(nullptr, 0, "127.0.0.1", 4000), 0);
}
