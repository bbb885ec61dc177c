/*
 * Implements RosGraph and the harness's port and process helpers. spawn_child forks every child
 * into a session of its own with a parent-death signal. RosGraph::spawn builds the child's
 * environment and log file, start records nodes in nodes_, and reap turns waitpid results into
 * each Child's running and status fields, which waitExit, waitForOutput and stop poll. startMaster
 * takes the master's port from its log and accepts it only when the server there reports the
 * child's PID. The destructor stops the nodes, then the master, then kills whatever is left in
 * their sessions, found through /proc.
 */
#include "test_harness/ros_graph.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "test_harness/wait.h"

extern char** environ;

namespace common_testing
{
namespace
{
using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds)
{
  // On the steady clock, so a change of wall-clock time does not move deadlines.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Asks the XML-RPC server on 127.0.0.1:port for its PID, as a ROS master answers getPid.
bool master_answers(int port, pid_t expected_pid)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    return false;
  }
  // Two-second send and receive timeouts keep a stuck server from holding up the startup loop.
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // Any failure leaves reply without the PID, so the answer is false.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
  {
    const std::string body =
        "<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param><value><string>"
        "/ros_graph_harness</string></value></param></params></methodCall>";
    std::ostringstream req;
    // HTTP/1.0 makes the server close after its reply, which ends the receive loop.
    req << "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " << body.size()
        << "\r\n\r\n"
        << body;
    const std::string text = req.str();
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
    {
      char buf[4096];
      ssize_t n;
      // Reads until the peer closes, an error or timeout occurs, or 64 KiB have arrived.
      while (reply.size() < 65536 && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
      {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  const std::string pid = std::to_string(expected_pid);
  // Matching the PID tells this graph's own master apart from any other server on the port; both
  // XML-RPC integer tags are accepted.
  return reply.find("<int>" + pid + "</int>") != std::string::npos ||
         reply.find("<i4>" + pid + "</i4>") != std::string::npos;
}

// PIDs of the running processes (other than this one) in any of the sessions.
std::vector<pid_t> session_members(const std::set<pid_t>& sessions)
{
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc"))
  {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes; this process is never listed, so end_sessions cannot
    // kill the test itself.
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid())
    {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so the fields are read after the
    // last ')': state, parent, group, session.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
    {
      continue;
    }
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    // Zombies are skipped: they are already dead, and listing them would keep end_sessions killing
    // until its deadline.
    if (rest >> state >> ppid >> pgrp >> session && state != "Z" && sessions.count(static_cast<pid_t>(session)))
    {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// SIGKILL to every process left running in the sessions (what the children started and left
// behind); waits (up to 10 s) until they have ended.
void end_sessions(const std::set<pid_t>& sessions)
{
  const auto deadline = deadline_after(10.0);
  // Rescans after each round, so processes started meanwhile are caught too, until none is left or
  // 10 s pass.
  for (std::vector<pid_t> left = session_members(sessions); !left.empty() && Clock::now() < deadline;
       left = session_members(sessions))
  {
    for (pid_t pid : left)
    {
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}
}  // namespace

namespace
{
// A socket of the type bound to 127.0.0.1:port (0: the kernel's pick) and its port; fd -1 when the
// bind fails (errno tells why).
std::pair<int, int> bind_loopback(int type, int port)
{
  // A socket failure throws, while a bind failure returns -1 so that callers can try another port.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    throw std::runtime_error(std::string("socket: ") + strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // getsockname reads back the port the kernel chose when port was 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
  {
    // close may change errno, so the bind error is saved and restored for the caller's message.
    int err = errno;
    close(fd);
    errno = err;
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}
}  // namespace

int open_descriptors()
{
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d))
  {
    ++n;
  }
  if (d)
  {
    closedir(d);
  }
  return n;
}

int free_loopback_port(int type)
{
  const std::pair<int, int> bound = bind_loopback(type, 0);
  if (bound.first < 0)
  {
    throw std::runtime_error(std::string("bind to 127.0.0.1:0: ") + strerror(errno));
  }
  // Closed at once: the port is only known to have been free.
  close(bound.first);
  return bound.second;
}

int free_settled_port(int type, const std::vector<int>& taken)
{
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int high = 0;
  // On a failed read, low goes back to 32768 and any partial value is dropped.
  if (!(range >> low >> high))
  {
    low = 32768;
  }
  // A range starting at 32768 gives candidates 20000 to 32767; a range starting at or below 21000
  // gives candidates from 1024 upward.
  const int first = low > 21000 ? 20000 : 1024;
  if (low <= first)
  {
    throw std::runtime_error("no ports below the ephemeral range");
  }
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(first, low - 1);
  // Up to 1000 random draws; a draw in taken or one that cannot be bound is skipped, and the same
  // port may be drawn again.
  for (int attempt = 0; attempt < 1000; ++attempt)
  {
    const int port = pick(gen);
    if (std::find(taken.begin(), taken.end(), port) != taken.end())
    {
      continue;
    }
    const std::pair<int, int> bound = bind_loopback(type, port);
    if (bound.first >= 0)
    {
      close(bound.first);
      return bound.second;
    }
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

ClosedPort::ClosedPort()
{
  const std::pair<int, int> bound = bind_loopback(SOCK_STREAM, 0);
  if (bound.first < 0)
  {
    throw std::runtime_error(std::string("bind to 127.0.0.1:0: ") + strerror(errno));
  }
  fd_ = bound.first;
  port_ = bound.second;
}

ClosedPort::~ClosedPort() { close(fd_); }

RosGraph::RosGraph() : dir_("ros_graph")
{
  std::filesystem::create_directories(dir() + "/log");

  // Set in this process before the master starts, so spawn copies them into the master's
  // environment and a later ros::init reads them.
  setenv("ROS_HOME", dir().c_str(), 1);
  setenv("ROS_LOG_DIR", (dir() + "/log").c_str(), 1);
  setenv("ROS_IP", "127.0.0.1", 1);
  unsetenv("ROS_HOSTNAME");  // would take precedence over ROS_IP
  unsetenv("ROS_NAMESPACE");

  if (!startMaster())
  {
    // master_.log holds the master's standard output and error, not its __log file.
    std::string out = read_file(master_.log);
    throw std::runtime_error("rosmaster did not start; its last output:\n" + out);
  }
}

RosGraph::~RosGraph()
{
  // Nodes go first, while the master still answers them.
  for (Child& c : nodes_)
  {
    if (c.running)
    {
      stop(c.pid);
    }
  }
  if (master_.running)
  {
    stop(master_.pid, SIGINT, 5.0);
  }
  // Each child led a session of its own: whatever it started and left running goes too.
  std::set<pid_t> sessions;
  for (const Child& c : nodes_)
  {
    // setsid made each child lead a session whose ID is its PID.
    sessions.insert(c.pid);
  }
  if (master_.pid > 0)
  {
    sessions.insert(master_.pid);
  }
  // directory_iterator throws when /proc cannot be read; a destructor must not let that out.
  try
  {
    end_sessions(sessions);
  }
  catch (const std::exception&)
  {
    // /proc unreadable: nothing more can be done here
  }
  // The folder goes with dir_.
}

bool RosGraph::startMaster()
{
  // The master binds port 0 and writes its URI into its log: no port is probed and released.
  const std::string log = dir() + "/master.log";
  // Two files: log is where rosmaster writes its own log through __log, and master_.log takes its
  // standard output and error.
  master_.log = dir() + "/master.out";
  master_.pid = spawn({"rosmaster", "--core", "-p", "0", "__log:=" + log}, {}, master_.log);
  master_.running = true;
  const std::string prefix = "Master initialized: port[0], uri[http://127.0.0.1:";
  int port = 0;
  auto deadline = deadline_after(60.0);
  while (Clock::now() < deadline)
  {
    // reap returns false once the master has ended, which fails the start without waiting out the
    // deadline.
    if (!reap(&master_, false))
    {
      return false;
    }
    if (port == 0)
    {
      const std::string text = read_file(log);
      const size_t at = text.find(prefix);
      if (at != std::string::npos && text.find("/]", at) != std::string::npos)
      {
        port = std::atoi(text.c_str() + at + prefix.size());
      }
    }
    // The port is probed every round until the server answers with the child's PID or 60 s pass.
    if (port > 0 && master_answers(port, master_.pid))
    {
      master_port_ = port;
      master_uri_ = "http://127.0.0.1:" + std::to_string(port) + "/";
      // Set only once confirmed, so a later ros::init in this process joins this master.
      setenv("ROS_MASTER_URI", master_uri_.c_str(), 1);
      return true;
    }
    pause();
  }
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
  // Logs are numbered by start order: node-0.out, node-1.out and so on.
  c.log = dir() + "/node-" + std::to_string(nodes_.size()) + ".out";
  c.pid = spawn(argv, extra_env, c.log);
  c.running = true;
  nodes_.push_back(c);
  return c.pid;
}

pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::vector<std::string>* env)
{
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args)
  {
    // The pointers point into the copies in args and env_strings, which stay alive in the child
    // until exec.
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
  // A null env passes this process's environment on unchanged.
  char** child_env = env ? envp.data() : environ;

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
  {
    throw std::runtime_error(std::string("fork: ") + strerror(errno));
  }
  if (pid == 0)
  {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died between fork and prctl, no signal would ever come; the changed parent ID
    // shows it, and the child gives up.
    if (getppid() != parent)
    {
      _exit(127);
    }
    setsid();  // a session of its own: what it starts in turn can be found and ended too
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
    {
      dup2(devnull, STDIN_FILENO);
    }
    // Closes every inherited descriptor from 3 up, including out_fd and err_fd once they are
    // copied.
    close_range(3, ~0U, 0);
    // A child starts with the stop signals as a fresh process has them, whatever the test process
    // did with its own (blocked on its threads, or ignored while it left).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execvpe searches PATH for argv[0]; it returns only on failure, which is written to the log
    // and ends the child with 127.
    execvpe(argp[0], argp.data(), child_env);
    const char msg[] = "spawn_child: exec failed\n";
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
    // A variable named in extra_env drops the inherited entry of that name, so extra_env wins:
    // ROS_NAMESPACE=/a there replaces any inherited ROS_NAMESPACE.
    if (!extra_env.count(kv.substr(0, kv.find('='))))
    {
      env.push_back(kv);
    }
  }
  for (const auto& kv : extra_env)
  {
    env.push_back(kv.first + "=" + kv.second);
  }
  // O_CLOEXEC keeps this descriptor out of programs that other threads exec; dup2 in the child
  // clears the flag on the copies, so the child's standard output and error survive its exec.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
  {
    throw std::runtime_error("open " + log + ": " + strerror(errno));
  }
  try
  {
    pid_t pid = spawn_child(argv, out, out, &env);
    close(out);
    return pid;
  }
  catch (...)
  {
    close(out);
    throw;
  }
}

RosGraph::Child* RosGraph::find(pid_t pid)
{
  // The master is searched first, then the nodes; an unknown PID throws.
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

// True while the child runs; false once it has ended, with its wait status recorded, and also for
// a child already known to have ended.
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
    // WNOHANG polls without blocking; an interrupted wait is retried.
    r = waitpid(c->pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means nothing is left to wait for; the child then counts as ended with status 0.
  if (r == c->pid || (r < 0 && errno == ECHILD))
  {
    c->running = false;
    c->status = st;
    return false;
  }
  return true;
}

std::string RosGraph::output(pid_t pid) const { return read_file(find(pid)->log); }

bool RosGraph::waitForOutput(pid_t pid, const std::string& text, double timeout_s)
{
  Child* c = find(pid);
  // reap serves as the running check, so the status is recorded as a side effect when the process
  // ends.
  return wait_for_text(c->log, text, timeout_s, [&] { return reap(c, false); });
}

bool RosGraph::waitExit(pid_t pid, double timeout_s, int* status)
{
  Child* c = find(pid);
  // Waits until reap reports the child ended; on timeout the child keeps running and *status is
  // untouched.
  if (!wait_for([&] { return !reap(c, false); }, timeout_s))
  {
    return false;
  }
  if (status)
  {
    *status = c->status;
  }
  return true;
}

int RosGraph::stop(pid_t pid, int sig, double grace_s)
{
  Child* c = find(pid);
  // A child that has already ended gets no signal; its recorded status is returned.
  if (c->running)
  {
    kill(c->pid, sig);
    if (!waitExit(pid, grace_s))
    {
      kill(c->pid, SIGKILL);
      // A blocking wait collects the killed child's status.
      reap(c, true);
    }
  }
  return c->status;
}

}  // namespace common_testing
