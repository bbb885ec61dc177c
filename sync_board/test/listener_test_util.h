// Helpers shared by the tests of the UDP receive thread and of inertia_tap as a node.
#ifndef SYNC_BOARD_TEST_LISTENER_TEST_UTIL_H
#define SYNC_BOARD_TEST_LISTENER_TEST_UTIL_H

#include <common/testing/ros_graph.h>
#include <ros/ros.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace listener_test
{
using Clock = std::chrono::steady_clock;

// Polls done every 10 ms until it holds or the generous deadline passes; its last value.
template <class Pred>
bool waitFor(Pred done, double seconds = 30.0)
{
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done())
  {
    if (Clock::now() >= end)
    {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The inode of the socket bound to the UDP port, from /proc/net/udp; 0 when there is none. A new
// inode means the port's server was closed and opened again.
inline unsigned long udpInode(int port)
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

// Waits until the port's server has been opened again, with an inode other than old; the new
// inode, or 0 when that did not happen in time. The port is read once per look: the server is
// closed for a moment while it reopens, and two reads could see the old socket and then none.
inline unsigned long waitReopened(int port, unsigned long old)
{
  unsigned long now = 0;
  return waitFor([&] { return (now = udpInode(port)) != 0 && now != old; }) ? now : 0;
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
