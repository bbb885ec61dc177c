#include "common/device_status_report.h"

#include <gtest/gtest.h>

#include <string>

#include "common/device_status.h"
#include "device_status_fixture.h"

using device_status_test::DeviceStatusTest;
using device_status_test::fake_now;
using device_status_test::kT0;
using device_status_test::printed;
using device_status_test::send;

namespace
{
const char kSeparator[] = "-------------------------------------------------------\n";
const char kNeverReported[] = "      0  0          0.000 UNKNOWN\n";

// The row a block prints for index 0.
std::string row0(int type)
{
  switch (type)
  {
    case DEV_TYPE_MCS_UDP:
      return printed([] { report_mcs_udp_status(); });
    case DEV_TYPE_CAM_UDP:
      return printed([] { report_cam_udp_status(); });
    case DEV_TYPE_IMU_UDP:
      return printed([] { report_imu_udp_status(); });
    case DEV_TYPE_CAM:
      return printed([] { report_all_cam_status(1); });
    case DEV_TYPE_GPS:
      return printed([] { report_all_gps_status(1); });
    case DEV_TYPE_LID:
      return printed([] { report_all_lid_status(1); });
  }
  return "no such block";
}

// The header a block prints with one row.
std::string header(int type)
{
  switch (type)
  {
    case DEV_TYPE_MCS_UDP:
      return " mcs udp status\n";
    case DEV_TYPE_CAM_UDP:
      return " cam udp status\n";
    case DEV_TYPE_IMU_UDP:
      return " imu udp status\n";
    case DEV_TYPE_CAM:
      return " cam status : nCam = 1\n";
    case DEV_TYPE_GPS:
      return " gps status : nGps = 1\n";
    case DEV_TYPE_LID:
      return " lid status : nLid = 1\n";
  }
  return "no such block";
}

const int kShownTypes[] = {DEV_TYPE_MCS_UDP, DEV_TYPE_CAM_UDP, DEV_TYPE_IMU_UDP,
                           DEV_TYPE_CAM,     DEV_TYPE_GPS,     DEV_TYPE_LID};
}  // namespace

// The device manager's default counts are all 0.
TEST_F(DeviceStatusTest, AllZeroCountsReport)
{
  fake_now() = kT0 + 0.25;
  EXPECT_EQ(printed([] { report_all_device_status(0, 0, 0, 0); }),
            std::string(kSeparator) +
                "all device status at 2020 09 13 12 26 40 1600000000.250 2123  44800.250\n"
                " mcs udp status\n" +
                kNeverReported + " cam udp status\n" + kNeverReported + " imu udp status\n" + kNeverReported +
                " error in report_all_cam_status, invalid nCam = 0\n"
                " error in report_all_gps_status, invalid nGps = 0\n"
                " error in report_all_lid_status, invalid nLid = 0\n"
                "\n");
}

TEST_F(DeviceStatusTest, TimeLine)
{
  struct
  {
    double now;
    const char* line;
  } cases[] = {
      {kT0 + 0.25, "all device status at 2020 09 13 12 26 40 1600000000.250 2123  44800.250\n"},
      // "%02.0lf" rounds the second: 59.5 s or more prints as 60.
      {kT0 + 19.5, "all device status at 2020 09 13 12 26 60 1600000019.500 2123  44819.500\n"},
      {kT0 + 19.499, "all device status at 2020 09 13 12 26 59 1600000019.499 2123  44819.499\n"},
      // The GPS origin: week 0, padded to four digits, the seconds to ten characters.
      {315964800.0, "all device status at 1980 01 06 00 00 00  315964800.000 0000      0.000\n"},
      // The last second of a week and the first of the next.
      {315964800.0 + 604799.0, "all device status at 1980 01 12 23 59 59  316569599.000 0000 604799.000\n"},
      {315964800.0 + 604800.0, "all device status at 1980 01 13 00 00 00  316569600.000 0001      0.000\n"},
  };
  for (const auto& c : cases)
  {
    fake_now() = c.now;
    std::string out = printed([] { report_all_device_status(1, 0, 1, 1); });
    ASSERT_EQ(out.compare(0, sizeof kSeparator - 1, kSeparator), 0) << out;
    std::string line = out.substr(sizeof kSeparator - 1);
    EXPECT_EQ(line.substr(0, line.find('\n') + 1), c.line);
  }
}

// Started and active devices turn waiting and timed out at exactly 10.0 s of silence; "STOP" is a
// word of the GPS block only; a status without a word in its block shows "INVALID".
TEST_F(DeviceStatusTest, StatusWordsByAge)
{
  struct
  {
    int status;
    double age;
    const char* word;      // in every block but the GPS block
    const char* gps_word;  // in the GPS block
  } cases[] = {
      {0, 0.0, "UNKNOWN", "UNKNOWN"},  {0, 1000.0, "UNKNOWN", "UNKNOWN"}, {1, 0.0, "START", "START"},
      {1, 9.9, "START", "START"},      {1, 10.0, "WAITING", "WAITING"},   {1, 500.0, "WAITING", "WAITING"},
      {2, 0.0, "ACTIVE", "ACTIVE"},    {2, 9.9, "ACTIVE", "ACTIVE"},      {2, 10.0, "TIMEOUT", "TIMEOUT"},
      {4, 0.0, "INVALID", "STOP"},     {4, 10000.0, "INVALID", "STOP"},   {3, 0.0, "INVALID", "INVALID"},
      {-1, 0.0, "INVALID", "INVALID"}, {5, 20.0, "INVALID", "INVALID"},
  };
  for (const auto& c : cases)
  {
    for (int type : kShownTypes)
    {
      SCOPED_TRACE("type " + std::to_string(type) + " status " + std::to_string(c.status) + " age " +
                   std::to_string(c.age));
      device_status_detail::reset();
      device_status_init();
      fake_now() = kT0;
      send(type, 0, 2);  // the last report above 0 happens at kT0 ...
      send(type, 0, c.status);
      fake_now() = kT0 + c.age;  // ... and is shown c.age seconds later
      char row[128];
      snprintf(row, sizeof row, "      0  %d 1600000000.000 %s\n", c.status,
               type == DEV_TYPE_GPS ? c.gps_word : c.word);
      EXPECT_EQ(row0(type), header(type) + row);
    }
  }
}

// A block shows the given number of rows; slots that never reported show 0, 0.000 and "UNKNOWN".
TEST_F(DeviceStatusTest, RowsOfTheIndexedBlocks)
{
  send(DEV_TYPE_CAM, 2, 2);
  send(DEV_TYPE_GPS, 3, 1);
  fake_now() = kT0 + 12.0;
  EXPECT_EQ(printed([] { report_all_cam_status(3); }),
            " cam status : nCam = 3\n"
            "      0  0          0.000 UNKNOWN\n"
            "      1  0          0.000 UNKNOWN\n"
            "      2  2 1600000000.000 TIMEOUT\n");
  EXPECT_EQ(printed([] { report_all_gps_status(4); }),
            " gps status : nGps = 4\n"
            "      0  0          0.000 UNKNOWN\n"
            "      1  0          0.000 UNKNOWN\n"
            "      2  0          0.000 UNKNOWN\n"
            "      3  1 1600000000.000 WAITING\n");
  std::string all8 = printed([] { report_all_cam_status(8); });
  EXPECT_NE(all8.find("\n      7  0          0.000 UNKNOWN\n"), std::string::npos) << all8;
}

// A rejected count replaces only its own block: the others and the closing empty line follow.
TEST_F(DeviceStatusTest, InvalidCounts)
{
  struct
  {
    int nCam, nGps, nLid;
    const char* blocks;  // headers and error lines of the camera, GPS and LiDAR blocks
  } cases[] = {
      {9, 4, 1,
       " error in report_all_cam_status, invalid nCam = 9\n"
       " gps status : nGps = 4\n"
       " lid status : nLid = 1\n"},
      {-1, 5, 1,
       " error in report_all_cam_status, invalid nCam = -1\n"
       " error in report_all_gps_status, invalid nGps = 5\n"
       " lid status : nLid = 1\n"},
      {8, 0, 2,
       " cam status : nCam = 8\n"
       " error in report_all_gps_status, invalid nGps = 0\n"
       " error in report_all_lid_status, invalid nLid = 2\n"},
      {1, 1, 0,
       " cam status : nCam = 1\n"
       " gps status : nGps = 1\n"
       " error in report_all_lid_status, invalid nLid = 0\n"},
  };
  for (const auto& c : cases)
  {
    std::string out = printed([&] { report_all_device_status(c.nCam, 2, c.nGps, c.nLid); });
    // Everything but the rows.
    std::string skeleton;
    for (size_t at = 0, end; at < out.size(); at = end)
    {
      end = out.find('\n', at) + 1;
      if (out.compare(at, 6, "      ") != 0)
      {
        skeleton += out.substr(at, end - at);
      }
    }
    EXPECT_EQ(skeleton, std::string(kSeparator) +
                            "all device status at 2020 09 13 12 26 40 1600000000.000 2123  44800.000\n"
                            " mcs udp status\n cam udp status\n imu udp status\n" +
                            c.blocks + "\n");
  }
}

TEST_F(DeviceStatusTest, NotReadyReportPrintsOnlyTheNotReadyLine)
{
  device_status_detail::reset();
  EXPECT_EQ(printed([] { report_all_device_status(1, 1, 1, 1); }),
            " device status not inited, please call device_status_init()\n");
  // The blocks on their own print nothing either.
  EXPECT_EQ(printed(
                []
                {
                  report_mcs_udp_status();
                  report_all_cam_status(1);
                  report_all_gps_status(99);
                }),
            "");
}

// A whole report with a device of each word, all read at one moment.
TEST_F(DeviceStatusTest, FullReport)
{
  send(DEV_TYPE_MCS_UDP, -1, 2);
  fake_now() = kT0 + 5.5;
  send(DEV_TYPE_CAM, 1, 1);
  send(DEV_TYPE_LID, 0, 2);
  send(DEV_TYPE_GPS, 0, 4);
  fake_now() = kT0 + 10.0;
  EXPECT_EQ(printed([] { report_all_device_status(2, 3, 1, 1); }),
            std::string(kSeparator) +
                "all device status at 2020 09 13 12 26 50 1600000010.000 2123  44810.000\n"
                " mcs udp status\n"
                "      0  2 1600000000.000 TIMEOUT\n"
                " cam udp status\n" +
                kNeverReported + " imu udp status\n" + kNeverReported +
                " cam status : nCam = 2\n"
                "      0  0          0.000 UNKNOWN\n"
                "      1  1 1600000005.500 START\n"
                " gps status : nGps = 1\n"
                "      0  4 1600000005.500 STOP\n"
                " lid status : nLid = 1\n"
                "      0  2 1600000005.500 ACTIVE\n"
                "\n");
}
