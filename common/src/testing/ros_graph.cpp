/*
 * Test harness that gives each RosGraph its own temporary ROS home and log directory, then starts
 * a rosmaster on a free loopback port and sets the process environment to point at it. Nodes
 * started later are forked with stdout and stderr sent to a log file per child, and each is kept
 * as a Child record found by its PID. Callers poll these records through reap to read output, wait
 * for an exit or stop a process. The destructor stops the nodes first, then the master, and
 * removes the directory.
 */
#include "common/testing/ros_graph.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace common_testing
{
namespace
{
using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds)
{
  // Fractional seconds become a steady-clock deadline; for example, 0.5 gives a point 500 ms from
  // now.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Asks the XML-RPC server on 127.0.0.1:port for its PID, as a ROS master answers getPid.
bool masterAnswers(int port, pid_t expected_pid)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    return false;
  }
  // Two-second send and receive timeouts keep a stalled server from hanging the startup poll.
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
  {
    const std::string body =
        "<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param><value><string>"
        "/ros_graph_harness</string></value></param></params></methodCall>";
    std::ostringstream req;
    req << "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " << body.size()
        << "\r\n\r\n"
        << body;
    const std::string text = req.str();
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
    {
      char buf[4096];
      ssize_t n;
      // Reads until the server closes the connection, which ends an HTTP/1.0 reply, or until 64
      // KiB have arrived.
      while (reply.size() < 65536 && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
      {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  const std::string pid = std::to_string(expected_pid);
  // The master's own PID must appear in either XML-RPC integer form, so a different server holding
  // the port is not taken for ours.
  return reply.find("<int>" + pid + "</int>") != std::string::npos ||
         reply.find("<i4>" + pid + "</i4>") != std::string::npos;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}
}  // namespace

// The kernel picks the port for a bind to port 0; the socket is closed before returning, so the
// port is only free at that moment and not reserved.
int freeLoopbackPort(int type)
{
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    throw std::runtime_error(std::string("socket: ") + strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
  {
    int err = errno;
    close(fd);
    throw std::runtime_error(std::string("bind to 127.0.0.1:0: ") + strerror(err));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

RosGraph::RosGraph()
{
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ros_graph.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp rewrites the XXXXXX in place, which is why the template is copied into a writable
  // buffer.
  if (!mkdtemp(buf.data()))
  {
    throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
  }
  dir_ = buf.data();
  std::filesystem::create_directories(dir_ + "/log");

  // These are set in this process so every spawned child inherits them.
  setenv("ROS_HOME", dir_.c_str(), 1);
  setenv("ROS_LOG_DIR", (dir_ + "/log").c_str(), 1);
  setenv("ROS_IP", "127.0.0.1", 1);
  unsetenv("ROS_HOSTNAME");  // would take precedence over ROS_IP
  unsetenv("ROS_NAMESPACE");

  // Another program may take the port between our probe and the master's bind: try again.
  for (int attempt = 0; attempt < 5; attempt++)
  {
    if (startMaster(freeLoopbackPort()))
    {
      return;
    }
  }
  // A throwing constructor runs no destructor, so the directory is removed here; the log read is
  // from the last attempt.
  std::string out = readFile(master_.log);
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("rosmaster did not start; its last output:\n" + out);
}

RosGraph::~RosGraph()
{
  for (Child& c : nodes_)
  {
    if (c.running)
    {
      stop(c.pid);
    }
  }
  if (master_.running)
  {
    // The master gets SIGINT and 5 s to exit before stop escalates to SIGKILL.
    stop(master_.pid, SIGINT, 5.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RosGraph::startMaster(int port)
{
  const std::string uri = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Each attempt logs to its own file, named by port.
  master_.log = dir_ + "/master-" + std::to_string(port) + ".out";
  // Only the master gets ROS_MASTER_URI at first; the process environment takes it only once the
  // master answers.
  master_.pid = spawn({"rosmaster", "--core", "-p", std::to_string(port)}, {{"ROS_MASTER_URI", uri}}, master_.log);
  master_.running = true;
  auto deadline = deadlineAfter(30.0);
  while (Clock::now() < deadline)
  {
    if (!reap(&master_, false))
    {
      return false;  // ended: most likely the port was taken meanwhile
    }
    if (masterAnswers(port, master_.pid))
    {
      master_port_ = port;
      master_uri_ = uri;
      setenv("ROS_MASTER_URI", uri.c_str(), 1);
      return true;
    }
    pause();
  }
  // A zero grace makes stop's wait fail at once unless the master has already exited, so it is
  // killed again and reaped while blocking.
  stop(master_.pid, SIGKILL, 0);
  return false;
}

pid_t RosGraph::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env)
{
  if (argv.empty())
  {
    throw std::invalid_argument("RosGraph::start: empty argv");
  }
  Child c{};
  // Logs are numbered by position in nodes_, so the first node writes node-0.out.
  c.log = dir_ + "/node-" + std::to_string(nodes_.size()) + ".out";
  c.pid = spawn(argv, extra_env, c.log);
  c.running = true;
  nodes_.push_back(c);
  return c.pid;
}

pid_t spawnChild(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::vector<std::string>* env)
{
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args)
  {
    // The strings in args stay alive until exec, so pointers into them make a valid argv.
    argp.push_back(&a[0]);
  }
  argp.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (env)
  {
    env_strings = *env;
    for (auto& e : env_strings)
    {
      envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
  }
  char** child_env = env ? envp.data() : environ;

  // The parent's PID is taken before fork so the child can tell whether the parent died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
  {
    throw std::runtime_error(std::string("fork: ") + strerror(errno));
  }
  if (pid == 0)
  {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
    {
      _exit(127);
    }
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
    {
      dup2(devnull, STDIN_FILENO);
    }
    close_range(3, ~0U, 0);
    // A child starts with the stop signals as a fresh process has them, whatever the test process
    // did with its own (blocked on its threads, or ignored while it left).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argp[0], argp.data(), child_env);
    const char msg[] = "spawnChild: exec failed\n";
    (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);
    _exit(127);
  }
  return pid;
}

pid_t RosGraph::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                      const std::string& log)
{
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
  {
    std::string kv(*e);
    // The key is the text before the first '='; any variable named in extra_env is dropped here
    // and added again with the new value.
    if (!extra_env.count(kv.substr(0, kv.find('='))))
    {
      env.push_back(kv);
    }
  }
  for (const auto& kv : extra_env)
  {
    env.push_back(kv.first + "=" + kv.second);
  }
  // stdout and stderr share one truncated log; O_CLOEXEC keeps this descriptor out of other forks,
  // while the child's dup2 copies stay open.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
  {
    throw std::runtime_error("open " + log + ": " + strerror(errno));
  }
  try
  {
    pid_t pid = spawnChild(argv, out, out, &env);
    close(out);
    return pid;
  }
  catch (...)
  {
    close(out);
    throw;
  }
}

// Throws std::invalid_argument for a PID that was not started by this RosGraph.
RosGraph::Child* RosGraph::find(pid_t pid)
{
  if (master_.pid == pid)
  {
    return &master_;
  }
  for (Child& c : nodes_)
  {
    if (c.pid == pid)
    {
      return &c;
    }
  }
  throw std::invalid_argument("RosGraph: pid " + std::to_string(pid) + " was not started here");
}

const RosGraph::Child* RosGraph::find(pid_t pid) const { return const_cast<RosGraph*>(this)->find(pid); }

// Returns true while the child runs and false once an exit is recorded; EINTR is retried, and
// ECHILD also counts as gone.
bool RosGraph::reap(Child* c, bool block)
{
  if (!c->running)
  {
    return false;
  }
  int st = 0;
  pid_t r;
  do
  {
    r = waitpid(c->pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == c->pid || (r < 0 && errno == ECHILD))
  {
    c->running = false;
    c->status = st;
    return false;
  }
  return true;
}

std::string RosGraph::output(pid_t pid) const { return readFile(find(pid)->log); }

// The log is read even after the child has exited, so text written just before the exit still
// counts as found.
bool RosGraph::waitForOutput(pid_t pid, const std::string& text, double timeout_s)
{
  Child* c = find(pid);
  auto deadline = deadlineAfter(timeout_s);
  while (true)
  {
    bool alive = reap(c, false);
    if (readFile(c->log).find(text) != std::string::npos)
    {
      return true;
    }
    if (!alive || Clock::now() >= deadline)
    {
      return false;
    }
    pause();
  }
}

bool RosGraph::waitExit(pid_t pid, double timeout_s, int* status)
{
  Child* c = find(pid);
  auto deadline = deadlineAfter(timeout_s);
  while (reap(c, false))
  {
    if (Clock::now() >= deadline)
    {
      return false;
    }
    pause();
  }
  if (status)
  {
    *status = c->status;
  }
  return true;
}

// Returns the recorded wait status: the status the child exited with, or the one already recorded
// if it had stopped earlier.
int RosGraph::stop(pid_t pid, int sig, double grace_s)
{
  Child* c = find(pid);
  if (c->running)
  {
    kill(c->pid, sig);
    if (!waitExit(pid, grace_s))
    {
      kill(c->pid, SIGKILL);
      reap(c, true);
    }
  }
  return c->status;
}

}  // namespace common_testing
