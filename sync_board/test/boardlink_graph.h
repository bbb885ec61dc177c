// boardlink in a private ROS graph: the test process is a ROS node of that graph that publishes
// status reports and records every report it receives with its publisher; nodes are started with
// 127.0.0.1 and the port of a simulated board (board_sim/board_peer.h). A test program
// includes this header once; the graph is then its global test environment.
#ifndef SYNC_BOARD_TEST_BOARDLINK_GRAPH_H
#define SYNC_BOARD_TEST_BOARDLINK_GRAPH_H

#include <common/device_status_ros_msg.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <sys/wait.h>
#include <test_harness/ros_graph.h>
#include <test_harness/temp_dir.h>
#include <test_harness/wait.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board_sim/board_peer.h"

namespace boardlink_test
{
using board_sim::BoardPeer;
using board_sim::CommandMode;
using board_sim::SentFrame;
using Clock = std::chrono::steady_clock;
using common_testing::TempDir;
using common_testing::wait_for;

struct Report
{
  std::string publisher;  // node name of the publisher
  int type, id, status;
};

// The graph, the test's own node, its publisher and what its subscriber received.
class Graph : public testing::Environment
{
 public:
  static Graph* instance;

  void SetUp() override
  {
    graph_.reset(new common_testing::RosGraph());
    int argc = 1;
    char name[] = "boardlink_graph_test";
    char* argv[] = {name, nullptr};
    ros::init(argc, argv, "boardlink_graph_test", ros::init_options::NoSigintHandler);
    nh_.reset(new ros::NodeHandle());
    pub_ = nh_->advertise<common::device_status_ros_msg>("/device_status_ros_msg", 100);
    sub_ = nh_->subscribe("/device_status_ros_msg", 1000, &Graph::onReport, this);
    spinner_.reset(new ros::AsyncSpinner(1));
    spinner_->start();
    instance = this;
  }

  void TearDown() override
  {
    spinner_->stop();
    sub_.shutdown();
    pub_.shutdown();
    nh_.reset();
    ros::shutdown();
    graph_.reset();
  }

  common_testing::RosGraph& graph() { return *graph_; }

  void publish(int type, int id, int status)
  {
    common::device_status_ros_msg m;
    m.type = type;
    m.id = id;
    m.status = status;
    pub_.publish(m);
  }

  std::vector<Report> reportsFrom(const std::string& publisher)
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Report> out;
    for (const Report& r : reports_)
    {
      if (r.publisher == publisher)
      {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  void onReport(const ros::MessageEvent<const common::device_status_ros_msg>& event)
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& m = event.getMessage();
    reports_.push_back(Report{event.getPublisherName(), m->type, m->id, m->status});
  }

  std::unique_ptr<common_testing::RosGraph> graph_;
  std::unique_ptr<ros::NodeHandle> nh_;
  ros::Publisher pub_;
  ros::Subscriber sub_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::mutex mu_;
  std::vector<Report> reports_;
};

inline Graph* Graph::instance = nullptr;

// Including this header makes the graph the test program's global environment.
inline const testing::Environment* const kGraphEnvironment = testing::AddGlobalTestEnvironment(new Graph);

// Publishes the reports, in order, every 200 ms until cond holds; false after timeout_s.
inline bool publish_until(const std::vector<std::vector<int>>& reports, const std::function<bool()>& cond,
                          double timeout_s)
{
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  while (Clock::now() < end)
  {
    for (const auto& r : reports)
    {
      Graph::instance->publish(r[0], r[1], r[2]);
    }
    if (wait_for(cond, 0.2))
    {
      return true;
    }
  }
  return false;
}

inline size_t count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
  {
    ++n;
  }
  return n;
}

// True when s has the shape: '#' stands for a decimal digit, every other character for itself.
inline bool matches_shape(const std::string& s, const std::string& shape)
{
  if (s.size() != shape.size())
  {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i)
  {
    if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
    {
      return false;
    }
  }
  return true;
}

// The lines of text (each without its line break; an unfinished last line is left out).
inline std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin))
  {
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// True when text has a line "<prefix><digits><suffix>" (at least one digit).
inline bool has_line(const std::string& text, const std::string& prefix, const std::string& suffix)
{
  for (const std::string& l : lines_of(text))
  {
    if (l.size() > prefix.size() + suffix.size() && l.compare(0, prefix.size(), prefix) == 0 &&
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
    {
      const std::string middle = l.substr(prefix.size(), l.size() - prefix.size() - suffix.size());
      if (matches_shape(middle, std::string(middle.size(), '#')))
      {
        return true;
      }
    }
  }
  return false;
}

// True when text has the line "[<seconds since 1970 with three decimals>] <rest>" (rest without
// its line break).
inline bool has_timed_line(const std::string& text, const std::string& rest)
{
  for (const std::string& l : lines_of(text))
  {
    const size_t close = l.find("] ");
    if (l.empty() || l[0] != '[' || close == std::string::npos || close < 6 || l.substr(close + 2) != rest)
    {
      continue;
    }
    const std::string seconds = l.substr(1, close - 1);  // at least one digit, '.', three digits
    if (matches_shape(seconds, std::string(seconds.size() - 4, '#') + ".###"))
    {
      return true;
    }
  }
  return false;
}

// True when a thread of process pid (a child of the test) is blocked taking a mutex that another
// thread holds: in futex(<lock>, FUTEX_WAIT_PRIVATE, 2, NULL), glibc's wait for a contended lock.
// Timed waits (condition variables, pauses) and joins look different.
inline bool waits_for_aLock(pid_t pid)
{
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool found = false;
  if (DIR* d = opendir(tasks.c_str()))
  {
    while (dirent* e = readdir(d))
    {
      if (e->d_name[0] == '.')
      {
        continue;
      }
      std::ifstream in(tasks + "/" + e->d_name + "/syscall");
      std::string nr, addr, op, val, timeout;
      if (in >> nr >> addr >> op >> val >> timeout && nr == "202" && op == "0x80" && val == "0x2" && timeout == "0x0")
      {
        found = true;
      }
    }
    closedir(d);
  }
  return found;
}

// The names of the files in dir.
inline std::vector<std::string> files_in(const std::string& dir)
{
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str()))
  {
    while (dirent* e = readdir(d))
    {
      const std::string n = e->d_name;
      if (n != "." && n != "..")
      {
        out.push_back(n);
      }
    }
    closedir(d);
  }
  return out;
}

inline std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A boardlink process under the node name /<name>, talking to 127.0.0.1:port.
class Node
{
 public:
  Node(const std::string& name, int port, const std::vector<std::string>& params,
       const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& prefix = {})
      : name_("/" + name)
  {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {BOARDLINK_PROGRAM, "__name:=" + name, "_server_ip:=127.0.0.1",
                             "_server_port:=" + std::to_string(port)});
    argv.insert(argv.end(), params.begin(), params.end());
    pid_ = Graph::instance->graph().start(argv, env);
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return Graph::instance->graph().output(pid_); }
  bool waitForOutput(const std::string& text, double timeout_s = 60)
  {
    return Graph::instance->graph().waitForOutput(pid_, text, timeout_s);
  }
  // Until text has been printed at least n times.
  bool waitForCount(const std::string& text, size_t n, double timeout_s = 60)
  {
    return wait_for([&] { return count(output(), text) >= n; }, timeout_s);
  }
  // True when the node ended by itself with status code.
  bool exitsWith(int code, double timeout_s = 60)
  {
    int status = 0;
    return Graph::instance->graph().waitExit(pid_, timeout_s, &status) && WIFEXITED(status) &&
           WEXITSTATUS(status) == code;
  }
  bool exitsWithZero(double timeout_s = 60) { return exitsWith(0, timeout_s); }
  // Sends sig; true when the node then ended with status 0 within the grace period.
  bool stopsWithZero(int sig)
  {
    const int status = Graph::instance->graph().stop(pid_, sig, 30);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string name_;
  pid_t pid_;
};

// The one log file in dir ("" when there is none; a test failure when there are more).
inline std::string log_in(const std::string& dir)
{
  std::vector<std::string> logs;
  for (const auto& f : files_in(dir))
  {
    if (f.rfind("boardctl_", 0) == 0)
    {
      logs.push_back(f);
    }
  }
  EXPECT_LE(logs.size(), 1u) << dir;
  return logs.empty() ? "" : read_file(dir + "/" + logs[0]);
}

}  // namespace boardlink_test

#endif  // SYNC_BOARD_TEST_BOARDLINK_GRAPH_H
