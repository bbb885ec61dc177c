// boardlink's start-up and end: parameters and their lines, a parameter of the wrong type or out
// of its range, the log file, the announcement, the zero counts, a board that cannot be stopped,
// and SIGINT or SIGTERM while the threads wait.
#include <csignal>

#include "boardlink_graph.h"

using namespace boardlink_test;

namespace
{
std::string param_lines(const std::string& work_dir, int port, int cam, int imu, int gps, int lid)
{
  return "work_dir     = " + work_dir + "\nserver_ip    = 127.0.0.1\nserver_port  = " + std::to_string(port) +
         "\ncam_num      = " + std::to_string(cam) + "\nimu_num      = " + std::to_string(imu) +
         "\ngps_num      = " + std::to_string(gps) + "\nlid_num      = " + std::to_string(lid) + "\n";
}

const char kLogName[] = "boardctl_####_##_##_##_##_##.log";
}  // namespace

TEST(BoardlinkLife, ZeroCountsOnlySpinAndTheLogFollowsWorkDir)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  const std::string dir = tmp.sub("logs");
  const std::string home = tmp.sub("home");
  const std::string missing = tmp.path() + "/missing";
  const std::string too_long = tmp.path() + "/" + std::string(250, 'x');
  const int port = board.port();
  // Default counts with a log in dir; counts of 0 given with the log in HOME ("~"); a work_dir
  // that does not exist; HOME unset; a work_dir too long for the log file's name.
  Node a("bl_default", port, {"_work_dir:=" + dir}, {{"HOME", home}});
  Node b("bl_home", port, {"_work_dir:=~", "_imu_num:=0", "_cam_num:=0", "_gps_num:=2", "_lid_num:=1"},
         {{"HOME", home}});
  Node c("bl_missing", port, {"_work_dir:=" + missing}, {{"HOME", home}});
  Node d("bl_nohome", port, {}, {}, {"env", "-u", "HOME"});
  Node e("bl_longdir", port, {"_work_dir:=" + too_long}, {{"HOME", home}});
  Node* all[] = {&a, &b, &c, &d, &e};
  // The IMU and the camera start threads print their refusals each on its own: both are waited for.
  for (Node* n : all)
  {
    ASSERT_TRUE(n->waitForOutput(" error in thread_start_cam, invalid cam_num = ")) << n->output();
    ASSERT_TRUE(n->waitForOutput(" error in thread_start_imu, invalid imu_num = ")) << n->output();
  }

  EXPECT_EQ(a.output().find(param_lines(dir, port, 0, 0, 0, 0) + "/bl_default logFileName = " + dir + "/boardctl_"), 0u)
      << a.output();
  EXPECT_EQ(b.output().find(param_lines(home, port, 0, 0, 2, 1) + "/bl_home logFileName = " + home + "/boardctl_"), 0u)
      << b.output();
  EXPECT_EQ(
      c.output().find(param_lines(missing, port, 0, 0, 0, 0) + "/bl_missing logFileName = " + missing + "/boardctl_"),
      0u)
      << c.output();
  EXPECT_EQ(d.output().find(" work_dir \"/xxx\" means the home directory, but HOME is not set: no log\n" +
                            param_lines("/xxx", port, 0, 0, 0, 0) + "/bl_nohome logFileName = \n"),
            0u)
      << d.output();
  EXPECT_EQ(e.output().find(param_lines(too_long, port, 0, 0, 0, 0) + " work_dir too long (" +
                            std::to_string(too_long.size()) +
                            " characters) for the log file name of at most 255 characters: no log\n"
                            "/bl_longdir logFileName = \n"),
            0u)
      << e.output();

  for (Node* n : all)
  {
    const std::string out = n->output();
    SCOPED_TRACE(n->name() + "\n" + out);
    EXPECT_NE(out.find(" stop all successfully\n"), std::string::npos);
    EXPECT_TRUE(has_line(out, "rosSpinThread = ", ""));
    EXPECT_TRUE(has_line(out, "thread_imu_start_id = ", ""));
    EXPECT_NE(out.find(" error in thread_start_imu, invalid imu_num = 0\n"), std::string::npos);
    EXPECT_NE(out.find(" error in thread_start_cam, invalid cam_num = 0\n"), std::string::npos);
    // The board TCP link was announced, and only with type 1, id 0, status 1.
    const auto announced = Graph::instance->reportsFrom(n->name());
    EXPECT_GE(announced.size(), 1u);
    for (const Report& r : announced)
    {
      EXPECT_EQ(r.type * 100 + r.id * 10 + r.status, 101);
    }
  }

  // Reports keep arriving: a status-1 report is logged, a status-2 report is stored only.
  ASSERT_TRUE(publish_until(
      {{6, 1, 2}, {5, 2, 1}},
      [&] { return log_in(dir).find("statusHandler type = 5, id = 2, status = 1\n") != std::string::npos; }, 30));

  EXPECT_TRUE(a.stopsWithZero(SIGTERM)) << a.output();
  EXPECT_TRUE(b.stopsWithZero(SIGINT)) << b.output();
  EXPECT_TRUE(c.stopsWithZero(SIGINT)) << c.output();
  EXPECT_TRUE(d.stopsWithZero(SIGTERM)) << d.output();
  EXPECT_TRUE(e.stopsWithZero(SIGINT)) << e.output();
  for (Node* n : all)
  {
    EXPECT_EQ(count(n->output(), "waiting"), 0u) << n->output();
    EXPECT_EQ(count(n->output(), "exit normally"), 0u) << n->output();
  }
  // One board stop from each node and nothing else.
  const auto frames = board.frames();
  EXPECT_EQ(frames.size(), 5u);
  for (const SentFrame& f : frames)
  {
    EXPECT_EQ(f.second, "MCS_STOP");
  }

  // The logs: in dir and directly in HOME, named by the UTC start time; none elsewhere.
  const auto dir_files = files_in(dir);
  ASSERT_EQ(dir_files.size(), 1u);
  EXPECT_TRUE(matches_shape(dir_files[0], kLogName)) << dir_files[0];
  const auto home_files = files_in(home);
  ASSERT_EQ(home_files.size(), 1u);
  EXPECT_TRUE(matches_shape(home_files[0], kLogName)) << home_files[0];
  EXPECT_EQ(files_in(tmp.path()).size(), 2u);  // logs/ and home/ only

  const std::string log = log_in(dir);
  // In no fixed order: the spin thread may log reports before main has written the thread ids.
  EXPECT_TRUE(has_line(log, "rosSpinThread = ", "")) << log;
  EXPECT_TRUE(has_line(log, "thread_imu_start_id = ", "")) << log;
  EXPECT_NE(log.find("statusHandler type = 5, id = 2, status = 1\n"), std::string::npos) << log;
  EXPECT_EQ(count(log, "status = 2\n"), 0u) << log;
  EXPECT_EQ(count(log, "invalid"), 0u) << log;  // the invalid-count lines go to standard output only
}

TEST(BoardlinkLife, ABadParameterIsRefusedBeforeAnythingIsSent)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  const std::string address = "server_ip must be the board's IPv4 address (a.b.c.d) or host name, but it is ";
  const std::string port = "server_port must be a port 1 to 65535, but it is ";
  const std::string imus = "imu_num must be 0 to 3 (0: the IMU stream is not started), but it is ";
  const std::string cams = "cam_num must be 0 to 8 (0: the camera stream is not started), but it is ";
  const std::string long_name(300, 'a');
  // "127" is an integer to ROS: taken as a default, it would send the board stop to the board's
  // built-in address. Every node is given the board's port and imu_num 1 before the case's value.
  const std::pair<std::string, std::string> cases[] = {
      {"_server_ip:=127", "server_ip must be a string, but it is an integer (127)"},
      {"_cam_num:=two", "cam_num must be an integer, but it is a string (\"two\")"},
      {"_work_dir:=1", "work_dir must be a string, but it is an integer (1)"},
      {"_server_ip:=", address + "\"\""},
      {"_server_ip:=10.0.0.300", address + "\"10.0.0.300\""},
      {"_server_ip:=0.0.0.0", address + "\"0.0.0.0\""},
      {"_server_ip:=board one", address + "\"board one\""},
      {"_server_ip:=" + long_name, address + "\"" + long_name + "\""},
      {"_server_port:=0", port + "0"},
      {"_server_port:=-1", port + "-1"},
      {"_server_port:=65536", port + "65536"},
      {"_imu_num:=-1", imus + "-1"},
      {"_imu_num:=4", imus + "4"},
      {"_cam_num:=-1", cams + "-1"},
      {"_cam_num:=9", cams + "9"},
  };
  std::vector<std::unique_ptr<Node>> nodes;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
  {
    nodes.emplace_back(new Node("bl_type" + std::to_string(i), board.port(),
                                {"_work_dir:=" + tmp.path(), "_imu_num:=1", cases[i].first}, {{"HOME", tmp.path()}}));
  }
  for (size_t i = 0; i < nodes.size(); ++i)
  {
    Node& n = *nodes[i];
    SCOPED_TRACE(n.name());
    EXPECT_TRUE(n.exitsWith(1)) << n.output();
    EXPECT_EQ(n.output(), n.name() + " error, parameter " + n.name() + "/" + cases[i].second + "\n");
    EXPECT_TRUE(Graph::instance->reportsFrom(n.name()).empty());
  }
  EXPECT_TRUE(board.frames().empty());
  EXPECT_EQ(board.sim().counts().connections, 0);
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(BoardlinkLife, ABoardThatCannotBeStoppedEndsTheNode)
{
  BoardPeer silent(CommandMode::kSilent);
  TempDir tmp;
  const std::string refused_dir = tmp.sub("refused");
  const common_testing::ClosedPort closed;  // nobody listens there
  const int closed_port = closed.port();
  Node refused("bl_refused", closed_port, {"_work_dir:=" + refused_dir, "_imu_num:=1", "_cam_num:=1"});
  Node mute("bl_mute", silent.port(), {"_work_dir:=" + tmp.sub("mute"), "_imu_num:=1"});

  struct Case
  {
    Node* node;
    std::string lines;
  };
  const Case cases[] = {
      {&refused, " stop_all writetcpcli failed, msg = connect error (111)\n/bl_refused error in stop_mcs\n"},
      {&mute, " stop_all readtcpcli failed, msg = timeout\n/bl_mute error in stop_mcs\n"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.node->name());
    EXPECT_TRUE(c.node->exitsWithZero()) << c.node->output();
    const std::string out = c.node->output();
    EXPECT_NE(out.find("logFileName = "), std::string::npos) << out;
    EXPECT_EQ(out.size() - out.rfind(c.lines), c.lines.size()) << out;  // the last lines
    EXPECT_EQ(count(out, "rosSpinThread"), 0u) << out;
    EXPECT_TRUE(Graph::instance->reportsFrom(c.node->name()).empty());
  }
  EXPECT_EQ(log_in(refused_dir), "/bl_refused error in stop_mcs\n");
  EXPECT_EQ(silent.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));
}

TEST(BoardlinkLife, ASignalWhileBothThreadsWaitEndsThemAll)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  const std::pair<int, std::string> cases[] = {{SIGINT, "bl_sigint"}, {SIGTERM, "bl_sigterm"}};
  std::vector<std::unique_ptr<Node>> nodes;
  for (const auto& c : cases)
  {
    nodes.emplace_back(
        new Node(c.second, board.port(), {"_work_dir:=" + tmp.sub(c.second), "_imu_num:=3", "_cam_num:=8"}));
  }
  for (size_t i = 0; i < nodes.size(); ++i)
  {
    Node& n = *nodes[i];
    SCOPED_TRACE(n.name());
    ASSERT_TRUE(n.waitForOutput("] waiting inertia_tap start\n")) << n.output();
    ASSERT_TRUE(n.waitForOutput("] waiting shutter_clock start\n")) << n.output();
    EXPECT_TRUE(n.stopsWithZero(cases[i].first)) << n.output();
    const std::string out = n.output();
    EXPECT_TRUE(has_timed_line(out, "thread_start_imu exit normally")) << out;
    EXPECT_TRUE(has_timed_line(out, "thread_start_cam exit normally")) << out;
    const std::string log = log_in(tmp.path() + "/" + cases[i].second);
    EXPECT_EQ(count(log, "] thread_start_imu exit normally\n"), 1u) << log;
    EXPECT_EQ(count(log, "] thread_start_cam exit normally\n"), 1u) << log;
  }
  EXPECT_EQ(board.frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}, {2, "MCS_STOP"}}));
}

// A ROS shutdown alone (here a second node of the same name; rosnode kill is the same request)
// takes boardlink out of the graph but does not end it: its spin thread watches the run flag
// only, so with no start thread left it still runs until SIGINT, and then ends with status 0.
TEST(BoardlinkLife, ARosShutdownLeavesItRunningUntilItsStop)
{
  BoardPeer board(CommandMode::kAnswer);
  TempDir tmp;
  Node first("bl_twice", board.port(), {"_work_dir:=" + tmp.sub("first")});
  ASSERT_TRUE(first.waitForOutput("rosSpinThread = ")) << first.output();
  ASSERT_TRUE(first.waitForOutput(" error in thread_start_cam, invalid cam_num = ")) << first.output();
  Node second("bl_twice", board.port(), {"_work_dir:=" + tmp.sub("second")});
  EXPECT_TRUE(first.waitForOutput("new node registered with same name")) << first.output();
  // The second node prints its spin thread's line after its 3 s announcement, well after the
  // master told the first one to shut down: the first must not have ended meanwhile.
  ASSERT_TRUE(second.waitForOutput("rosSpinThread = ")) << second.output();
  EXPECT_FALSE(Graph::instance->graph().waitExit(first.pid(), 0)) << first.output();
  EXPECT_TRUE(first.stopsWithZero(SIGINT)) << first.output();
  EXPECT_TRUE(second.stopsWithZero(SIGINT)) << second.output();
}

// A board that stops answering: while one start thread waits for its reply (up to the TCP
// client's time-out), the other waits for the lock. A stop then sends nothing more: the thread
// that gets the lock after the stop looks at the run flag first.
TEST(BoardlinkLife, AStopAgainstASilentBoardSendsNothingMore)
{
  const int port = common_testing::free_settled_port();  // nothing else gets it while the board is away
  std::unique_ptr<BoardPeer> board(new BoardPeer(CommandMode::kAnswer, port));
  TempDir tmp;
  Node node("bl_silent", port, {"_work_dir:=" + tmp.path(), "_imu_num:=1", "_cam_num:=1"});
  ASSERT_TRUE(node.waitForOutput("] waiting inertia_tap start\n")) << node.output();
  ASSERT_TRUE(node.waitForOutput("] waiting shutter_clock start\n")) << node.output();
  EXPECT_EQ(board->frames(), (std::vector<SentFrame>{{1, "MCS_STOP"}}));

  board.reset();
  board.reset(new BoardPeer(CommandMode::kSilent, port));  // the same board, silent from now on
  // Both listeners report: each thread in turn holds the lock for one unanswered start.
  ASSERT_TRUE(publish_until(
      {{4, 0, 1}, {3, 0, 1}}, [&] { return board->frames().size() >= 2; }, 30))
      << node.output();
  // The thread whose start failed first is back at the lock after its pause, while the other's
  // start is still waiting for its reply.
  ASSERT_TRUE(node.waitForOutput(" readtcpcli failed, msg = timeout\n")) << node.output();
  ASSERT_TRUE(wait_for([&] { return waits_for_aLock(node.pid()); }, 30)) << node.output();
  const std::vector<SentFrame> before_stop = board->frames();
  ASSERT_EQ(before_stop.size(), 2u) << node.output();  // the second reply is still awaited

  EXPECT_TRUE(node.stopsWithZero(SIGINT)) << node.output();
  EXPECT_EQ(board->frames(), before_stop) << node.output();
  const std::string out = node.output();
  EXPECT_TRUE(has_timed_line(out, "thread_start_imu exit normally")) << out;
  EXPECT_TRUE(has_timed_line(out, "thread_start_cam exit normally")) << out;
}
