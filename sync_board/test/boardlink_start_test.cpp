// boardlink starts the board's streams: a listener's report starts its stream on one connection,
// other reports start nothing, a refused start is retried until the board answers, and the real
// listeners started well before boardlink still get their streams started, also when their data
// flowed before boardlink stopped the board.
#include <common/testing/test_queues.h>
#include <sys/socket.h>
#include <test_harness/udp_sender.h>

#include <algorithm>
#include <csignal>

#include "boardlink_graph.h"

using namespace boardlink_test;

namespace
{
const char kWaitImu[] = "] waiting inertia_tap start\n";
const char kWaitCam[] = "] waiting shutter_clock start\n";
}  // namespace

TEST(BoardlinkStart, EachListenerReportStartsItsStreamOnOneConnection)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  Node node("bl_reports", board.port(), {"_work_dir:=" + tmp.path(), "_imu_num:=1", "_cam_num:=1"});
  ASSERT_TRUE(node.waitForOutput(kWaitImu)) << node.output();
  ASSERT_TRUE(node.waitForOutput(kWaitCam)) << node.output();
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));

  // inertia_tap's report (type 4): IMU_START, then MCS_START, on a connection of their own.
  ASSERT_TRUE(publish_until(
      {{4, 0, 1}}, [&] { return board.frames().size() >= 3; }, 30))
      << node.output();
  ASSERT_TRUE(node.waitForOutput("] thread_start_imu exit normally\n")) << node.output();
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}, {2, "IMU_START"}, {2, "MCS_START"}}));
  EXPECT_NE(node.output().find(" start imu successfully\n"), std::string::npos);

  // The camera start thread goes on waiting.
  const size_t waits = count(node.output(), kWaitCam);
  ASSERT_TRUE(node.waitForCount(kWaitCam, waits + 2)) << node.output();
  EXPECT_EQ(board.frames().size(), 3u);
  EXPECT_EQ(count(node.output(), "thread_start_cam exit normally"), 0u);

  // shutter_clock's report (type 3): CAM_START, then MCS_START.
  ASSERT_TRUE(publish_until(
      {{3, 0, 1}}, [&] { return board.frames().size() >= 5; }, 30))
      << node.output();
  ASSERT_TRUE(node.waitForOutput("] thread_start_cam exit normally\n")) << node.output();
  EXPECT_EQ(board.frames(),
            (std::vector<SentFrame>{
                {1, "MCS_STOP"}, {2, "IMU_START"}, {2, "MCS_START"}, {3, "CAM_START"}, {3, "MCS_START"}}));
  EXPECT_NE(node.output().find(" start cam successfully\n"), std::string::npos);

  // Both threads have ended; the node spins on until it is stopped, and sends nothing then.
  EXPECT_TRUE(node.stopsWithZero(SIGINT)) << node.output();
  EXPECT_EQ(board.frames().size(), 5u);

  const std::string log = log_in(tmp.path());
  EXPECT_TRUE(has_timed_line(log, "waiting inertia_tap start")) << log;
  EXPECT_TRUE(has_timed_line(log, "thread_start_imu exit normally")) << log;
  EXPECT_TRUE(has_timed_line(log, "thread_start_cam exit normally")) << log;
  EXPECT_TRUE(has_timed_line(log, "statusHandler type = 4, id = 0, status = 1")) << log;
  // The board command functions write to standard output only.
  EXPECT_EQ(count(log, "successfully"), 0u) << log;
}

TEST(BoardlinkStart, OtherReportsLeaveBothThreadsWaiting)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  Node node("bl_others", board.port(), {"_work_dir:=" + tmp.path(), "_imu_num:=3", "_cam_num:=8"});
  ASSERT_TRUE(node.waitForOutput(kWaitImu)) << node.output();
  ASSERT_TRUE(node.waitForOutput(kWaitCam)) << node.output();

  // Every other device type, and the two listeners with status 0; the last report (logged, as
  // its status is 1) shows that all before it have arrived.
  const std::vector<std::vector<int>> reports = {{1, 0, 1}, {2, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1},
                                                 {9, 0, 1}, {5, 1, 2}, {4, 0, 0}, {3, 0, 0}, {9, 3, 1}};
  ASSERT_TRUE(publish_until(
      reports,
      [&] { return log_in(tmp.path()).find("statusHandler type = 9, id = 3, status = 1\n") != std::string::npos; }, 30))
      << node.output();
  const size_t imu_waits = count(node.output(), kWaitImu);
  const size_t cam_waits = count(node.output(), kWaitCam);
  ASSERT_TRUE(node.waitForCount(kWaitImu, imu_waits + 2)) << node.output();
  ASSERT_TRUE(node.waitForCount(kWaitCam, cam_waits + 2)) << node.output();
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));

  // Status-1 reports of every type are logged, others are not.
  const std::string log = log_in(tmp.path());
  for (int type : {1, 2, 5, 6, 7, 8, 9})
  {
    EXPECT_NE(log.find("statusHandler type = " + std::to_string(type) + ", id = 0, status = 1\n"), std::string::npos)
        << type << "\n"
        << log;
  }
  EXPECT_EQ(count(log, "status = 0\n"), 0u) << log;
  EXPECT_EQ(count(log, "status = 2\n"), 0u) << log;

  // An active report (status 2) starts a stream as well as a started one.
  ASSERT_TRUE(publish_until(
      {{4, 0, 2}}, [&] { return board.frames().size() >= 3; }, 30))
      << node.output();
  ASSERT_TRUE(node.waitForOutput("] thread_start_imu exit normally\n")) << node.output();
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}, {2, "IMU_START"}, {2, "MCS_START"}}));

  EXPECT_TRUE(node.stopsWithZero(SIGTERM)) << node.output();
  EXPECT_NE(node.output().find("] thread_start_cam exit normally\n"), std::string::npos) << node.output();
}

TEST(BoardlinkStart, ARefusedStartIsRetriedUntilTheBoardAnswers)
{
  // A port the kernel never hands out by itself: while the board is away nothing else gets it.
  const int port = common_testing::free_settled_port();
  std::unique_ptr<BoardPeer> board(new BoardPeer(CommandMode::kAnswer, port));
  TempDir tmp;
  Node node("bl_retry", port, {"_work_dir:=" + tmp.path(), "_imu_num:=2"});
  ASSERT_TRUE(node.waitForOutput(kWaitImu)) << node.output();
  EXPECT_EQ(board->frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));

  // No attempt can be refused before the board is gone: the attempts' pauses all lie between then
  // and the moment the third refusal is seen, however late the test sees it.
  const Clock::time_point gone = Clock::now();
  board.reset();  // nobody listens on the port any more
  const std::string refused = " start_imu writetcpcli failed, msg = connect error (111)\n";
  ASSERT_TRUE(publish_until(
      {{4, 0, 1}}, [&] { return count(node.output(), refused) >= 1; }, 30))
      << node.output();
  // Retried about once a second: each attempt after a pause of one second.
  ASSERT_TRUE(node.waitForCount(refused, 3)) << node.output();
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - gone).count(), 1.5) << node.output();
  EXPECT_EQ(count(node.output(), "thread_start_imu exit normally"), 0u);

  // The board comes back on the same port: the next attempt starts the stream and the thread ends.
  board.reset(new BoardPeer(CommandMode::kAnswer, port));
  ASSERT_TRUE(node.waitForOutput("] thread_start_imu exit normally\n")) << node.output();
  EXPECT_NE(node.output().find(" start imu successfully\n"), std::string::npos);
  EXPECT_EQ(board->frames(), (std::vector<SentFrame>{{1, "IMU_START"}, {1, "MCS_START"}}));
  EXPECT_TRUE(node.stopsWithZero(SIGINT)) << node.output();
}

// The real listeners, started well before boardlink (roslaunch starts nodes in no fixed order):
// boardlink still sees them and starts both streams. With data_flowed, datagrams reached them
// before boardlink came (the recorder's board start ran first) and then stopped (boardlink's stop
// frame): they announce themselves again once their servers reopen after the silence.
namespace
{
void late_boardlink_starts_both_streams(const std::string& name, bool data_flowed)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  common_testing::RosGraph& g = Graph::instance->graph();
  // rigwarden answers the listeners' save-path call; its stop exchange is not looked at here.
  const common_testing::ClosedPort no_board;
  const pid_t rigwarden = g.start({RIGWARDEN, "__name:=" + name + "_rigwarden", "_work_dir:=" + tmp.sub("run"),
                                   "_mcs_ip:=127.0.0.1", "_boardctl_port:=" + std::to_string(no_board.port())});
  // The listeners bind their ports by number and open them again after a silence.
  const int tap_port = common_testing::free_settled_port(SOCK_DGRAM);
  const int clock_port = common_testing::free_settled_port(SOCK_DGRAM, {tap_port});
  const pid_t tap = g.start({INERTIA_TAP, "__name:=" + name + "_tap", "_imu_id:=0", "_imu_type:=0",
                             "_listen_port:=" + std::to_string(tap_port)});
  // shutter_clock's trigger queues are the test's own, removed at the end.
  common_testing::TestQueues queues;
  const pid_t clock = g.start(
      {SHUTTER_CLOCK, "__name:=" + name + "_clock", "_listen_port:=" + std::to_string(clock_port)}, queues.env());
  const std::string tap_name = "/" + name + "_tap", clock_name = "/" + name + "_clock";
  auto reported = [&](const std::string& node, int status)
  {
    const std::vector<Report> reports = Graph::instance->reportsFrom(node);
    return std::any_of(reports.begin(), reports.end(), [&](const Report& r) { return r.status == status; });
  };
  // Status 1 reports of the node; with after_data only those after its first status 2 (its server
  // opened again after the silence).
  auto announcements = [&](const std::string& node, bool after_data)
  {
    const std::vector<Report> reports = Graph::instance->reportsFrom(node);
    auto from = reports.begin();
    if (after_data)
    {
      from = std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.status == 2; });
    }
    return std::count_if(from, reports.end(), [](const Report& r) { return r.status == 1; });
  };
  ASSERT_TRUE(wait_for([&] { return reported(tap_name, 1) && reported(clock_name, 1); }, 60))
      << g.output(tap) << g.output(clock);
  if (data_flowed)
  {
    // Ten datagrams each (undecodable, one byte): the announcements end, and status 2 follows.
    for (int port : {tap_port, clock_port})
    {
      const common_testing::UdpSender to(port);
      for (int k = 0; k < 10; k++)
      {
        to.send("x");
      }
    }
    ASSERT_TRUE(wait_for([&] { return reported(tap_name, 2) && reported(clock_name, 2); }, 30))
        << g.output(tap) << g.output(clock);
  }
  // Well after the listeners' first announcements (and after the data, when it came): each has
  // announced itself again at least twice since (a second apart), after the silence when data came.
  ASSERT_TRUE(wait_for(
      [&] { return announcements(tap_name, data_flowed) >= 3 && announcements(clock_name, data_flowed) >= 3; }, 60))
      << g.output(tap) << g.output(clock);

  Node node(name, board.port(), {"_work_dir:=" + tmp.path(), "_imu_num:=1", "_cam_num:=1"});
  ASSERT_TRUE(node.waitForOutput("] thread_start_imu exit normally\n")) << node.output();
  ASSERT_TRUE(node.waitForOutput("] thread_start_cam exit normally\n")) << node.output();
  // The stop, then each stream's start frame and the board start frame on a connection of their own.
  const std::vector<SentFrame> frames = board.frames();
  ASSERT_EQ(frames.size(), 5u) << node.output();
  EXPECT_EQ(frames[0], SentFrame(1, "MCS_STOP"));
  const bool imu_first = frames[1].second == "IMU_START";
  EXPECT_EQ(std::vector<SentFrame>(frames.begin() + 1, frames.end()),
            (std::vector<SentFrame>{{2, imu_first ? "IMU_START" : "CAM_START"},
                                    {2, "MCS_START"},
                                    {3, imu_first ? "CAM_START" : "IMU_START"},
                                    {3, "MCS_START"}}));

  EXPECT_TRUE(node.stopsWithZero(SIGINT)) << node.output();
  for (pid_t listener : {tap, clock})
  {
    const int st = g.stop(listener, SIGINT, 30);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << g.output(listener);
  }
  g.stop(rigwarden, SIGKILL, 0);
}

}  // namespace

TEST(BoardlinkStart, ABoardlinkStartedWellAfterTheListenersStartsBothStreams)
{
  late_boardlink_starts_both_streams("bl_late", false);
}

TEST(BoardlinkStart, StreamsThatRanBeforeBoardlinkStoppedTheBoardAreStartedAgain)
{
  late_boardlink_starts_both_streams("bl_again", true);
}
