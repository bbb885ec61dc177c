// A parameter read that the ROS master does not answer is refused, never taken for "not set".
// The master here is a stand-in on a free port of 127.0.0.1 that registers the node's services
// but answers every parameter request with a fault, as a master does that fails mid-request.
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcServer.h>
#include <xmlrpcpp/XmlRpcServerMethod.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/node_runtime.h"

namespace
{
// Answers [1, "", 1], a master's success, to a registration.
class Registered : public XmlRpc::XmlRpcServerMethod
{
 public:
  Registered(const char* name, XmlRpc::XmlRpcServer* s) : XmlRpc::XmlRpcServerMethod(name, s) {}
  void execute(XmlRpc::XmlRpcValue& /*params*/, XmlRpc::XmlRpcValue& result) override
  {
    result[0] = 1;
    result[1] = std::string("");
    result[2] = 1;
  }
};

// Fails every parameter request.
class Failing : public XmlRpc::XmlRpcServerMethod
{
 public:
  Failing(const char* name, XmlRpc::XmlRpcServer* s) : XmlRpc::XmlRpcServerMethod(name, s) {}
  void execute(XmlRpc::XmlRpcValue& /*params*/, XmlRpc::XmlRpcValue& /*result*/) override
  {
    throw XmlRpc::XmlRpcException("the parameter server is gone");
  }
};
}  // namespace

TEST(ParamReader, AParameterTheMasterFailsToAnswerIsNoDefault)
{
  XmlRpc::XmlRpcServer server;
  Registered register_service("registerService", &server);
  Failing get_param("getParam", &server);
  Failing has_param("hasParam", &server);
  ASSERT_TRUE(server.bindAndListen(0));  // the kernel's pick, read back
  const int port = server.get_port();
  ASSERT_GT(port, 0);
  std::atomic<bool> done{false};
  std::thread serving(
      [&]
      {
        while (!done)
        {
          server.work(0.05);
        }
      });

  const std::string master = "__master:=http://127.0.0.1:" + std::to_string(port) + "/";
  std::string arg0 = "param_master_test";
  char* argv[] = {&arg0[0], const_cast<char*>(master.c_str())};
  int argc = 2;
  ros::init(argc, argv, "param_master_test", ros::init_options::NoSigintHandler | ros::init_options::NoRosout);
  {
    ros::NodeHandle nh("~");
    std::string ip;
    int port_param = 0;
    testing::internal::CaptureStderr();
    ParamReader p(nh);
    p.get("mcs_ip", &ip, "default").get("boardctl_port", &port_param, 7);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p.ok());
    EXPECT_NE(err.find("/param_master_test error, parameter /param_master_test/mcs_ip could not be read from the ROS "
                       "master\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("/param_master_test error, parameter /param_master_test/boardctl_port could not be read from "
                       "the ROS master\n"),
              std::string::npos)
        << err;
  }
  ros::shutdown();
  done = true;
  serving.join();
  server.shutdown();
}
