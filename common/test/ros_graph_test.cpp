// A rospy publisher and this roscpp subscriber (TCP no-delay) meet through a private master.
// The publisher sends this process's PID as the device id: a message with any other id would
// come from another graph, so tests running at the same time must not see each other.
#include "test_harness/ros_graph.h"

#include <common/device_status_ros_msg.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(RosGraph, RospyPublisherReachesRoscppSubscriber)
{
  common_testing::RosGraph graph;
  const int token = static_cast<int>(getpid());

  pid_t talker = graph.start({"/usr/bin/python3", STATUS_TALKER_PY, std::to_string(token)});

  int argc = 0;
  ros::init(argc, nullptr, "ros_graph_test", ros::init_options::NoSigintHandler);
  ASSERT_EQ(ros::master::getURI(), graph.masterUri());
  {
    ros::NodeHandle nh;
    std::atomic<int> received{0}, foreign{0};
    std::string md5, type;
    boost::function<void(const ros::MessageEvent<const common::device_status_ros_msg>&)> on_status =
        [&](const ros::MessageEvent<const common::device_status_ros_msg>& ev)
    {
      const auto& m = *ev.getConstMessage();
      if (m.id != token || m.type != 4 || m.status != 2)
      {
        foreign++;
      }
      md5 = ev.getConnectionHeader().at("md5sum");
      type = ev.getConnectionHeader().at("type");
      received++;
    };
    using Event = const ros::MessageEvent<const common::device_status_ros_msg>&;
    ros::Subscriber sub = nh.subscribe<common::device_status_ros_msg, Event>(
        "/device_status_ros_msg", 1000, on_status, ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < 5 && std::chrono::steady_clock::now() < deadline)
    {
      ros::spinOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(received, 5) << "talker output:\n" << graph.output(talker);
    EXPECT_EQ(foreign, 0);
    // The Python side was generated from the same definitions.
    EXPECT_EQ(md5, "600ee27be57b3946201251b29e67f6c3");
    EXPECT_EQ(type, "common/device_status_ros_msg");
  }
  ros::shutdown();

  // SIGINT ends a rospy node cleanly.
  int status = graph.stop(talker, SIGINT, 30.0);  // generous: rospy may be slow to leave under load
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(RosGraph, ReportsOutputAndExitOfItsChildren)
{
  common_testing::RosGraph graph;
  pid_t echo = graph.start({"sh", "-c", "echo \"$ROS_MASTER_URI $ROS_IP $EXTRA\"; exit 3"}, {{"EXTRA", "x"}});
  int status = 0;
  ASSERT_TRUE(graph.waitExit(echo, 30, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(graph.output(echo), graph.masterUri() + " 127.0.0.1 x\n");
  EXPECT_NE(graph.masterUri().find("http://127.0.0.1:"), std::string::npos);

  // A child that ignores SIGINT is killed after the grace period.
  pid_t stubborn = graph.start({"sh", "-c", "trap '' INT; echo ready; while :; do sleep 0.1; done"});
  ASSERT_TRUE(graph.waitForOutput(stubborn, "ready", 30));
  status = graph.stop(stubborn, SIGINT, 0.5);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_THROW(graph.output(12345678), std::invalid_argument);
}
