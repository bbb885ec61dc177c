// Built with ThreadSanitizer: status reports stored on two threads while a third prints the report
// and a fourth reads the getters, as in a node whose spin thread feeds the registry while its report
// thread prints it. Any data race fails the test program.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/device_status.h"
#include "common/device_status_report.h"

namespace
{
const int kReports = 300;

size_t count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
  {
    ++n;
  }
  return n;
}
}  // namespace

TEST(DeviceStatusThreads, SettersReportAndGettersRunTogether)
{
  device_status_init();
  std::atomic<bool> done{false};

  ::testing::internal::CaptureStdout();
  auto feed = [&](int first_type)
  {
    for (int i = 0; !done.load(); ++i)
    {
      DEVICE_STATUS_MSG m;
      m.type = first_type + i % 5;  // 1..5 on one thread, 5..9 on the other: cameras on both
      m.id = i % 9;                 // now and then an invalid camera, IMU, LiDAR or GPS id
      m.status = 1 + i % 2;
      devStatusHandler(m);
    }
  };
  std::thread spin_a(feed, DEV_TYPE_BOARDCTL);
  std::thread spin_b(feed, DEV_TYPE_CAM);
  std::thread start(
      [&]
      {
        int status = 0;
        while (!done.load())
        {
          get_boardctl_status(&status);
          get_imu_udp_status(&status);
          get_cam_udp_status(&status);
          check_camera_all_start(8);
        }
      });
  std::thread reporter(
      []
      {
        for (int i = 0; i < kReports; ++i)
        {
          report_all_device_status(MAX_CAM_NUM, MAX_IMU_NUM, MAX_GPS_NUM, MAX_LID_NUM);
        }
      });
  reporter.join();
  done.store(true);
  spin_a.join();
  spin_b.join();
  start.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count(out, "all device status at "), static_cast<size_t>(kReports));
  EXPECT_EQ(count(out, " lid status : nLid = 1\n"), static_cast<size_t>(kReports));
  EXPECT_EQ(count(out, "device status not inited"), 0u);
}
