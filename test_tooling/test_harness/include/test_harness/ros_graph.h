// A private ROS graph for tests.
//
// RosGraph starts its own `rosmaster --core` on a loopback port of the kernel's picking (the master
// binds port 0 and the harness reads the port back from its log), with ROS_HOME and
// ROS_LOG_DIR in a fresh temporary folder, and points this process at it (ROS_MASTER_URI,
// ROS_IP=127.0.0.1, ROS_HOME, ROS_LOG_DIR; ROS_HOSTNAME and ROS_NAMESPACE are cleared), so that
// a later ros::init and every node started through start() join this graph and no other.
// Tests running at the same time each get a master of their own.
//
// It ends only the processes it started, by PID: nodes first (SIGINT, then SIGKILL after a grace
// period), the master last, in the destructor, so also when an assertion fails; each child leads a
// session of its own, and what it started and left behind in that session gets SIGKILL then too. Every child also
// gets SIGKILL when the thread that created the RosGraph dies, so a crashing test leaves nothing
// behind. Create it on the test's main thread.
//
// roscpp joins one master per process: make one RosGraph per test program (for example in
// SetUpTestSuite or at the start of the one test that calls ros::init).
#ifndef TEST_HARNESS_ROS_GRAPH_H
#define TEST_HARNESS_ROS_GRAPH_H

#include <sys/socket.h>
#include <sys/types.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "test_harness/temp_dir.h"

namespace common_testing
{
class RosGraph
{
 public:
  // Starts the master and waits until it answers; throws std::runtime_error when it cannot.
  RosGraph();
  ~RosGraph();
  RosGraph(const RosGraph&) = delete;
  RosGraph& operator=(const RosGraph&) = delete;

  const std::string& masterUri() const { return master_uri_; }
  int masterPort() const { return master_port_; }
  // The graph's temporary folder (ROS_HOME); removed by the destructor.
  const std::string& dir() const { return dir_.path(); }

  // Starts argv[0] (looked up on PATH) with the graph's environment plus extra_env; its
  // standard output and error go to a file read by output(). Throws when it cannot start.
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

  // Everything the process has written so far.
  std::string output(pid_t pid) const;

  // Waits until output(pid) contains text; false after timeout_s seconds or when the process
  // has ended without writing it.
  bool waitForOutput(pid_t pid, const std::string& text, double timeout_s);

  // Waits until the process ends by itself; true with its wait status in *status, false on
  // timeout (the process keeps running).
  bool waitExit(pid_t pid, double timeout_s, int* status = nullptr);

  // Sends sig (SIGINT by default), waits up to grace_s seconds, then kills the process.
  // Returns its wait status.
  int stop(pid_t pid, int sig = SIGINT, double grace_s = 10.0);

 private:
  struct Child
  {
    pid_t pid;
    std::string log;  // path of its standard output and error
    bool running;
    int status;  // wait status once ended
  };

  bool startMaster();
  Child* find(pid_t pid);
  const Child* find(pid_t pid) const;
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
              const std::string& log);
  bool reap(Child* c, bool block);

  TempDir dir_;
  std::string master_uri_;
  int master_port_ = 0;
  Child master_{};
  std::vector<Child> nodes_;
};

// Starts argv[0] (looked up on PATH) with its standard output on out_fd and its standard error on
// err_fd, standard input from /dev/null, the environment env (this process's when null), in a
// session of its own, and SIGKILL when the calling thread dies. Returns its PID; throws when it cannot fork.
pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd,
                  const std::vector<std::string>* env = nullptr);

// Number of descriptors this process has open (the listing's own included).
int open_descriptors();

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0), for a socket
// of the given type (SOCK_STREAM or SOCK_DGRAM).
int free_loopback_port(int type = SOCK_STREAM);

// A port on 127.0.0.1 that was free a moment ago and that the kernel never hands out by itself: one
// below its range of ephemeral ports. For a port that a program binds by number (a node's listen
// port, which it may close and open again), where the test cannot hand over a socket: no socket
// of another program gets it from the kernel meanwhile. Never one of taken (ports the test has
// handed out already). Throws when none is found.
int free_settled_port(int type = SOCK_STREAM, const std::vector<int>& taken = {});

// A TCP port of 127.0.0.1 where nobody listens, held while the object lives: its socket is bound
// and never listens, so a connection is refused, no other program can take the port meanwhile and
// no client gets it as its own source port (no connection to itself).
class ClosedPort
{
 public:
  ClosedPort();  // throws when no socket can be bound
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace common_testing

#endif  // TEST_HARNESS_ROS_GRAPH_H
