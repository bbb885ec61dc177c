// Helpers shared by the tests of the UDP receive thread and of inertia_tap as a node.
#ifndef SYNC_BOARD_TEST_LISTENER_TEST_UTIL_H
#define SYNC_BOARD_TEST_LISTENER_TEST_UTIL_H

#include <ros/network.h>
#include <ros/ros.h>
#include <test_harness/ros_graph.h>
#include <test_harness/wait.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace listener_test
{
using Clock = std::chrono::steady_clock;

// The inode of the socket bound to the UDP port, from /proc/net/udp; 0 when there is none. A new
// inode means the port's server was closed and opened again.
inline unsigned long udp_inode(int port)
{
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // column names
  while (std::getline(f, line))
  {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
    {
      return inode;
    }
  }
  return 0;
}

// The state letter of process pid from /proc/<pid>/stat ('R', 'S', 'T' for stopped, 'Z', ...); 0
// when it cannot be read.
inline char process_state(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(f), {});
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The bytes waiting in the receive queue of the socket bound to the UDP port, from /proc/net/udp;
// -1 when there is none.
inline long udp_rx_queue(int port)
{
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // column names
  while (std::getline(f, line))
  {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues;
    in >> sl >> local >> remote >> st >> queues;
    const size_t colon = local.find(':'), sep = queues.find(':');
    if (colon != std::string::npos && sep != std::string::npos &&
        std::stoi(local.substr(colon + 1), nullptr, 16) == port)
    {
      return std::stol(queues.substr(sep + 1), nullptr, 16);
    }
  }
  return -1;
}

// Waits until the port's server has been opened again, with an inode other than old; the new
// inode, or 0 when that did not happen in time. The port is read once per look: the server is
// closed for a moment while it reopens, and two reads could see the old socket and then none.
inline unsigned long wait_reopened(int port, unsigned long old)
{
  unsigned long now = 0;
  return common_testing::wait_for([&] { return (now = udp_inode(port)) != 0 && now != old; }, 30) ? now : 0;
}

// True when the publisher of topic in node (its full name) has a connection to this process, as the
// node's bus information tells: from then on every message it publishes on topic is sent here. A
// subscription here counts the publisher as soon as it connects to it; the publisher takes the
// connection a moment later, and what it publishes meanwhile never comes here.
inline bool publishes_here(const std::string& node, const std::string& topic)
{
  XmlRpc::XmlRpcValue args, result, uri;
  args[0] = ros::this_node::getName();
  args[1] = node;
  std::string host;
  uint32_t port = 0;
  if (!ros::master::execute("lookupNode", args, result, uri, false) ||
      uri.getType() != XmlRpc::XmlRpcValue::TypeString ||
      !ros::network::splitURI(static_cast<std::string>(uri), host, port))
  {
    return false;
  }
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue request, info;
  request[0] = ros::this_node::getName();
  const bool answered = client.execute("getBusInfo", request, info) &&
                        info.getType() == XmlRpc::XmlRpcValue::TypeArray && info.size() == 3 &&
                        info[0].getType() == XmlRpc::XmlRpcValue::TypeInt && static_cast<int>(info[0]) == 1 &&
                        info[2].getType() == XmlRpc::XmlRpcValue::TypeArray;
  client.close();
  if (!answered)
  {
    return false;
  }
  // Each connection: [id, the other node, "o" (outgoing) or "i", transport, topic, ...].
  for (int i = 0; i < info[2].size(); i++)
  {
    XmlRpc::XmlRpcValue& c = info[2][i];
    if (c.getType() == XmlRpc::XmlRpcValue::TypeArray && c.size() >= 5 &&
        c[1].getType() == XmlRpc::XmlRpcValue::TypeString && c[2].getType() == XmlRpc::XmlRpcValue::TypeString &&
        c[4].getType() == XmlRpc::XmlRpcValue::TypeString &&
        static_cast<std::string>(c[1]) == ros::this_node::getName() && static_cast<std::string>(c[2]) == "o" &&
        static_cast<std::string>(c[4]) == topic)
    {
      return true;
    }
  }
  return false;
}

// How many occurrences of a rate-limited kind of line the output tells of (common/line_throttle.h):
// every line that starts with what counts 1, and N more when it ends with " (N more like it not
// printed)"; the end's line "<what>: N more like it not printed" counts N. *lines (when not null)
// gets the number of lines.
inline long occurrences(const std::string& out, const std::string& what, long* lines = nullptr)
{
  static const std::string more = " more like it not printed";
  long n = 0, seen = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
  {
    if (line.compare(0, what.size(), what) != 0)
    {
      continue;
    }
    seen++;
    const std::string rest = line.substr(what.size());
    if (rest.compare(0, 2, ": ") == 0 && rest.size() > more.size() &&
        rest.compare(rest.size() - more.size(), more.size(), more) == 0)
    {
      n += std::stol(rest.substr(2));
      continue;
    }
    n++;
    const size_t open = rest.rfind(" (");
    if (open != std::string::npos && rest.size() > more.size() + 1 && rest.back() == ')' &&
        rest.compare(rest.size() - more.size() - 1, more.size(), more) == 0)
    {
      n += std::stol(rest.substr(open + 2));
    }
  }
  if (lines)
  {
    *lines = seen;
  }
  return n;
}

// The test program's private ROS graph, with the program itself a node of it whose callbacks run
// on two spinner threads. Start it in SetUpTestSuite and stop it in TearDownTestSuite.
class TestGraph
{
 public:
  static void start(const char* node_name)
  {
    graph_() = new common_testing::RosGraph();
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    ros::init(argc, argv, node_name, ros::init_options::NoSigintHandler);
    nh_() = new ros::NodeHandle();
    spinner_() = new ros::AsyncSpinner(2);
    spinner_()->start();
  }
  static void stop()
  {
    spinner_()->stop();
    delete spinner_();
    delete nh_();
    ros::shutdown();
    delete graph_();
  }
  static common_testing::RosGraph& graph() { return *graph_(); }
  static ros::NodeHandle& nh() { return *nh_(); }

 private:
  static common_testing::RosGraph*& graph_()
  {
    static common_testing::RosGraph* g = nullptr;
    return g;
  }
  static ros::NodeHandle*& nh_()
  {
    static ros::NodeHandle* n = nullptr;
    return n;
  }
  static ros::AsyncSpinner*& spinner_()
  {
    static ros::AsyncSpinner* s = nullptr;
    return s;
  }
};
}  // namespace listener_test

#endif  // SYNC_BOARD_TEST_LISTENER_TEST_UTIL_H
