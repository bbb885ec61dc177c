/*
 * Calls the node's callbacks directly, without ROS messaging: each helper builds a message or
 * request, passes it to the callback and returns the answer. The registry and the flag are
 * process-wide, so each test first calls readiness_desk_init to start from an empty registry and a
 * withheld permission.
 */
#include "readiness_desk/readiness_desk.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

// The registry and the permission belong to the process: the tests below run in order on one
// registry, as the node's callbacks do.
namespace
{
void report(int type, int id, int status)
{
  auto msg = boost::make_shared<common::device_status_ros_msg>();
  msg->type = type;
  msg->id = id;
  msg->status = status;
  readiness_desk::statusHandler(msg);
}

int start_answer(int type)
{
  common::device_start_request_ros_srv::Request req;
  common::device_start_request_ros_srv::Response res;
  req.type = type;
  res.status = -7;  // overwritten by every answer
  EXPECT_TRUE(readiness_desk::device_start_request_service(req, res));
  return res.status;
}

int query_answer(int type, int id)
{
  common::device_status_query_ros_srv::Request req;
  common::device_status_query_ros_srv::Response res;
  req.type = type;
  req.id = id;
  // A callback that left res.status untouched would answer -7 and fail the comparison.
  res.status = -7;
  EXPECT_TRUE(readiness_desk::device_status_query_service(req, res));
  return res.status;
}

const int kAlways[] = {1, 6, 7, 8, 9};
const int kLatched[] = {2, 3, 4, 5};
// INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
const int kNever[] = {0, -1, 10, 11, -2147483647 - 1, 2147483647};
}  // namespace

TEST(ReadinessDesk, QueryAnswersTheCameraTriggerListenerForAnyDevice)
{
  readiness_desk::readiness_desk_init();
  // Includes an unknown type (42) and a negative id: every pair must get the same answer.
  const int devices[][2] = {{3, 0}, {5, 3}, {9, 1}, {1, 0}, {0, -1}, {42, 99}};
  // Captured because each query prints one line; six queries must print exactly six "status = 0"
  // lines.
  testing::internal::CaptureStdout();
  for (const auto& d : devices)
  {
    EXPECT_EQ(query_answer(d[0], d[1]), 0) << d[0];
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            []
            {
              std::string lines;
              for (int i = 0; i < 6; i++)
              {
                lines += "get_cam_udp_status status = 0\n";
              }
              return lines;
            }());
  // The last status is 0 to show that the answer follows the latest report rather than latching:
  // after report(3, 7, 4) every query answers 4, after report(3, 7, 0) every query answers 0.
  for (int status : {1, 2, 4, 0})
  {
    report(3, 7, status);  // the listener's id is not looked at
    report(5, 3, 2);       // nor are the other devices
    report(9, 1, 1);
    for (const auto& d : devices)
    {
      EXPECT_EQ(query_answer(d[0], d[1]), status) << d[0] << " after status " << status;
    }
  }
}

TEST(ReadinessDesk, StartPermissionOfTypesTwoToFiveLatchesOnTheBoardLink)
{
  readiness_desk::readiness_desk_init();
  auto expectAnswers = [](int latched, const char* stage)
  {
    for (int t : kAlways)
    {
      EXPECT_EQ(start_answer(t), 1) << "type " << t << ", " << stage;
    }
    for (int t : kLatched)
    {
      EXPECT_EQ(start_answer(t), latched) << "type " << t << ", " << stage;
    }
    for (int t : kNever)
    {
      EXPECT_EQ(start_answer(t), 0) << "type " << t << ", " << stage;
    }
  };
  expectAnswers(0, "before any report");
  // Reports of types 2, 4 and 5, even above 0, grant nothing.
  report(2, 0, 2);
  report(4, 0, 1);
  report(5, 0, 2);
  report(1, 0, 0);  // the board link reporting 0 grants nothing
  report(1, 0, -1);
  expectAnswers(0, "board link not above 0");
  report(1, 57, 1);  // its own report grants the permission
  expectAnswers(1, "board link started");
  // Once granted, neither a board status of 0 nor a report of unknown type 10 withdraws it.
  report(1, 0, 0);
  report(1, 0, 4);
  report(10, 0, 1);
  expectAnswers(1, "later reports");
}
