// The pieces of inertia_tap's handlers: the datagram counter, file names, the text log line, the
// ROS time of a sample, its message, the IMU bag and the logs' failures.
#include <gtest/gtest.h>
#include <rosbag/view.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sync_board/inertia_tap.h"

namespace
{
using inertia_tap::ep0;
using inertia_tap::imu_count;
using inertia_tap::imuBag;
using inertia_tap::work_dir;
using inertia_tap::write_status;

TEST(ImuCount, ReportsOnEveryTenthDatagramAcrossTheWrap)
{
  // imu_count is shared global state, so it is reset here so that earlier tests cannot shift which
  // steps report.
  imu_count = 0;
  std::vector<long> reported;
  // 10025 steps take the counter past its wrap at the 10000th datagram and 25 steps beyond it.
  for (long n = 1; n <= 10025; n++)
  {
    if (inertia_tap::imu_count_step())
    {
      reported.push_back(n);
    }
    // The counter must never exceed IMU_COUNT_MAX at any step, including the one that wraps it.
    ASSERT_LE(imu_count, IMU_COUNT_MAX);
  }
  // 10, 20, ..., 9990, then the 10000th sets the count back to 0, then 10010, 10020.
  ASSERT_EQ(reported.size(), 1002u);
  // The 1002 reports are the 999 multiples from 10 to 9990, plus 10000, 10010 and 10020.
  EXPECT_EQ(reported.front(), 10);
  EXPECT_EQ(reported[998], 9990);
  EXPECT_EQ(reported[999], 10000);
  EXPECT_EQ(reported[1000], 10010);
  // The 10000th step set the count to 0 and 25 steps followed, so 25 remains.
  EXPECT_EQ(imu_count, 25);
}

TEST(ImuFileName, NamesFromTheFirstDatagramsTime)
{
  // The six fields are year, month, day, hour, minute and seconds; the fractional seconds check
  // rounding.
  const epoch ep = {2021, 3, 4, 5, 6, 59.7};
  char buf[IMU_FILE_NAME_SIZE];
  ASSERT_EQ(log_file_name(buf, sizeof(buf), "/data/2021-03-04-05-06-07/imu", "imu_udp", ep, ".log"), 1);
  // 59.7 seconds rounds to 60 and stays in the seconds field; the minute does not carry to 07.
  EXPECT_STREQ(buf, "/data/2021-03-04-05-06-07/imu/imu_udp_2021_03_04_05_06_60.log");
  ASSERT_EQ(log_file_name(buf, sizeof(buf), "/data/run/imu", "imu", ep, ".bag"), 1);
  EXPECT_STREQ(buf, "/data/run/imu/imu_2021_03_04_05_06_60.bag");
  const epoch early = {2021, 12, 31, 23, 0, 0.4};
  ASSERT_EQ(log_file_name(buf, sizeof(buf), "/d", "imu_udp", early, ".txt"), 1);
  // 0.4 seconds rounds down and is zero-padded to two digits.
  EXPECT_STREQ(buf, "/d/imu_udp_2021_12_31_23_00_00.txt");
}

TEST(ImuFileName, LongerThan255CharactersIsRefused)
{
  const epoch ep = {2021, 3, 4, 5, 6, 7};
  // The fixed part is 32 characters, so a 223-character folder gives exactly 255 and a
  // 224-character folder gives 256.
  const int fixed = static_cast<int>(std::string("/imu_udp_2021_03_04_05_06_07.log").size());
  char buf[IMU_FILE_NAME_SIZE + 8];
  // Filling with 'x' past IMU_FILE_NAME_SIZE shows whether the refused call wrote beyond the size
  // it was given.
  std::memset(buf, 'x', sizeof(buf));
  const std::string fits(255 - fixed, 'd');
  ASSERT_EQ(log_file_name(buf, IMU_FILE_NAME_SIZE, fits.c_str(), "imu_udp", ep, ".log"), 1);
  EXPECT_EQ(std::strlen(buf), 255u);
  const std::string over(256 - fixed, 'd');
  EXPECT_EQ(log_file_name(buf, IMU_FILE_NAME_SIZE, over.c_str(), "imu_udp", ep, ".log"), 0);
  // A refused name leaves the buffer as an empty string, not a partial name.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(buf[IMU_FILE_NAME_SIZE], 'x');  // nothing written past the buffer
}

TEST(ImuTextLine, FormatOfBothRecords)
{
  // The record fields are week, second of week, microseconds, status, sequence number, then the
  // six values.
  raw_hw_i300_t r = {2000, 345600, 250000, 0x12345678, 1, 0.3048, -0.25, 1.164153218269348e-10, 0, -1e-11, 4.5};
  char line[512];
  // Values print as %13.10lf, so 1.164e-10 shows as 0.0000000001 and -1e-11 keeps its minus sign
  // as -0.0000000000.
  const char* expect =
      " 000000001 2000 0345600 250000  0.3048000000 -0.2500000000  0.0000000001  0.0000000000 -0.0000000000  "
      "4.5000000000 12345678\n";
  EXPECT_EQ(inertia_tap::format_imu_line(line, sizeof(line), r), static_cast<int>(std::strlen(expect)));
  EXPECT_STREQ(line, expect);

  // A sequence number wider than nine digits is printed in full, and a status of -2 prints as its
  // unsigned hex FFFFFFFE.
  raw_stim300_t s = {7, 8, 9, -2, 123456789012L, -1, 0, 0, 0, 0, 0};
  inertia_tap::format_imu_line(line, sizeof(line), s);
  EXPECT_STREQ(line,
               " 123456789012 0007 0000008 000009 -1.0000000000  0.0000000000  0.0000000000  0.0000000000  "
               "0.0000000000  0.0000000000 FFFFFFFE\n");
  // A 20-byte buffer cannot hold the line, so the call returns 0 and leaves the buffer empty
  // instead of truncated text.
  EXPECT_EQ(inertia_tap::format_imu_line(line, 20, s), 0);
  EXPECT_STREQ(line, "");
}

TEST(ImuMessage, IncrementsGoIntoRateAndAccelerationUnchanged)
{
  const raw_stim300_t r = {2000, 1, 2, 3, 4, 0.1, -0.2, 0.3, -0.4, 0.5, -0.6};
  // The stamp is passed in separately from the record, so the message takes that time rather than
  // one computed from the week and second fields.
  const sensor_msgs::Imu m = inertia_tap::make_imu_msg(r, ros::Time(1209945600, 250000000));
  EXPECT_EQ(m.header.stamp, ros::Time(1209945600, 250000000));
  EXPECT_EQ(m.header.frame_id, "imu");
  EXPECT_EQ(m.header.seq, 0u);
  // The six values are copied unchanged, without being divided by any sample period.
  EXPECT_EQ(m.angular_velocity.x, 0.1);
  EXPECT_EQ(m.angular_velocity.y, -0.2);
  EXPECT_EQ(m.angular_velocity.z, 0.3);
  EXPECT_EQ(m.linear_acceleration.x, -0.4);
  EXPECT_EQ(m.linear_acceleration.y, 0.5);
  EXPECT_EQ(m.linear_acceleration.z, -0.6);
  EXPECT_EQ(m.orientation.x, 0);
  EXPECT_EQ(m.orientation.y, 0);
  EXPECT_EQ(m.orientation.z, 0);
  EXPECT_EQ(m.orientation.w, 0);
  for (int i = 0; i < 9; i++)
  {
    EXPECT_EQ(m.orientation_covariance[i], 0);
    EXPECT_EQ(m.angular_velocity_covariance[i], 0);
    EXPECT_EQ(m.linear_acceleration_covariance[i], 0);
  }
  const raw_hw_i300_t h = {2000, 1, 2, 3, 4, 0.1, -0.2, 0.3, -0.4, 0.5, -0.6};
  // The i300 record goes through the same overload and ends in the same fields.
  EXPECT_EQ(inertia_tap::make_imu_msg(h, ros::Time(7, 8)).linear_acceleration.z, -0.6);
}

std::string read_file(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The output without the rate-limited length lines, and how many datagrams those tell of.
std::string without_length_lines(const std::string& out, long* told)
{
  const std::string what = " imuHandler_stim300 invalid len";
  std::istringstream in(out);
  std::string line, rest;
  while (std::getline(in, line))
  {
    // Every line that is not a length line is kept, so the caller can compare the remaining output
    // exactly.
    if (line.compare(0, what.size(), what) != 0)
    {
      rest += line + "\n";
      continue;
    }
    if (line.compare(what.size(), 2, ": ") == 0)
    {
      *told += std::stol(line.substr(what.size() + 2));  // the end's count
      continue;
    }
    // For example, "... invalid len = 3 (4 ..." adds 1 + 4 = 5 to told.
    const size_t more = line.find(" (");
    *told += 1 + (more == std::string::npos ? 0 : std::stol(line.substr(more + 2)));
  }
  return rest;
}

TEST(ImuLogs, NameAndOpenFailuresAreSaidOnceEachThenTheLogsOpenWithTheNextDatagram)
{
  char tmpl[] = "/tmp/inertia_tap_logs.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  const epoch ep = {2021, 3, 4, 5, 6, 7};
  // epoch is a six-element array, and ep0 is the shared start time that the handlers name their
  // logs from.
  std::copy(ep, ep + 6, ep0);
  const unsigned char datagram[] = {'a', 'b', 'c'};  // too short for a sample: raw log only
  const std::string short_line = " imuHandler_stim300 invalid len = 3\n";
  long told = 0;  // length lines are rate-limited: the first one is printed at once

  // The 240-character folder pushes both log names past 255 characters, so neither log opens and
  // each refusal is printed once for the two datagrams.
  work_dir = tmp + "/" + std::string(240, 'd');
  testing::internal::CaptureStdout();
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(short_line), std::string::npos) << out;
  EXPECT_EQ(without_length_lines(out, &told),
            " imu raw log name too long (more than 255 characters), not opened, folder = " + work_dir + "\n" +
                " imu text log name too long (more than 255 characters), not opened, folder = " + work_dir + "\n");

  // The name fits now but the folder is missing, so the open fails; that failure is also printed
  // only once.
  work_dir = tmp + "/imu";  // not made yet
  const std::string name = work_dir + "/imu_udp_2021_03_04_05_06_07";
  testing::internal::CaptureStdout();
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(without_length_lines(out, &told),
            " imu raw log open failed, " + name + ".log, trying again with every datagram\n" +
                " imu text log open failed, " + name + ".txt, trying again with every datagram\n");

  // Once the folder exists, the next datagram opens both logs and no further open messages are
  // printed.
  ASSERT_EQ(mkdir(work_dir.c_str(), 0775), 0);
  testing::internal::CaptureStdout();
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  inertia_tap::imuHandler_stim300(datagram, sizeof(datagram));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(without_length_lines(out, &told), "");
  // Every length line printed or held back: the held-back ones since the last printed line at the end.
  testing::internal::CaptureStdout();
  // finish_lines prints the count of length lines still held back, so all six short datagrams are
  // accounted for in told.
  inertia_tap::finish_lines();
  EXPECT_EQ(without_length_lines(testing::internal::GetCapturedStdout(), &told), "");
  EXPECT_EQ(told, 6);
  // Only the last two datagrams reach the raw log; the four sent before the folder existed are not
  // written later.
  EXPECT_EQ(read_file(name + ".log"), "abcabc");
  struct stat st;
  EXPECT_EQ(stat((name + ".txt").c_str(), &st), 0);
  // A 3-byte datagram is too short to decode, so the text log is created but stays empty.
  EXPECT_EQ(st.st_size, 0);
  std::string rm = "rm -rf '" + tmp + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

sensor_msgs::Imu sample(uint32_t sec)
{
  // The angular rate is tied to the stamp (sec * 0.001), so the read-back can check that each
  // stored message matches its own time.
  const raw_hw_i300_t h = {2000, 1, 2, 3, 4, sec * 0.001, 0, 0, 0, 0, 0};
  return inertia_tap::make_imu_msg(h, ros::Time(sec, 0));
}

TEST(ImuBag, OpenFailuresAreSaidOnceAndTriedAgainWriteFailuresDropTheSample)
{
  char tmpl[] = "/tmp/inertia_tap_bag.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  ep0[0] = 2021;
  ep0[1] = 3;
  ep0[2] = 4;
  ep0[3] = 5;
  ep0[4] = 6;
  ep0[5] = 7;
  // The bag writes under opt.topic_pub, which the read-back below checks.
  inertia_tap::opt.topic_pub = "/imu_raw";

  // A folder whose bag name is too long: said once, nothing opened.
  work_dir = tmp + "/" + std::string(240, 'd');
  testing::internal::CaptureStdout();
  inertia_tap::imu_bag_deliver(sample(1));
  inertia_tap::imu_bag_deliver(sample(2));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " imuHandler_i300 imu bag name too long (more than 255 characters), not opened, folder = " + work_dir +
                     "\n");
  // write_status stays false while no bag has been opened.
  EXPECT_FALSE(write_status);

  // A folder that does not exist yet: said once, tried again with every sample.
  work_dir = tmp + "/imu";
  testing::internal::CaptureStdout();
  inertia_tap::imu_bag_deliver(sample(3));
  inertia_tap::imu_bag_deliver(sample(4));
  out = testing::internal::GetCapturedStdout();
  const std::string bag = work_dir + "/imu_2021_03_04_05_06_07.bag";
  // The open failure appears at position 0 of the output and is the only line, even though two
  // samples were tried.
  EXPECT_EQ(out.find(" imuHandler_i300 imu bag open failed, " + bag + ": "), 0u) << out;
  EXPECT_NE(out.find("; trying again with the next sample\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line for both
  EXPECT_FALSE(write_status);

  ASSERT_EQ(mkdir(work_dir.c_str(), 0775), 0);
  testing::internal::CaptureStdout();
  inertia_tap::imu_bag_deliver(sample(5));  // opens the bag and is written into it
  EXPECT_TRUE(write_status);
  inertia_tap::imu_bag_deliver(sample(6));
  // The write failure is printed once for both zero-stamp samples, each of them is dropped, and
  // sample 7 is still written afterwards.
  inertia_tap::imu_bag_deliver(sample(0));  // a stamp of 0 is refused by the bag library
  inertia_tap::imu_bag_deliver(sample(0));
  inertia_tap::imu_bag_deliver(sample(7));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(" imuHandler_i300 imu bag write failed, " + bag + ": "), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // Closing the bag and resetting the shared flag lets the bag be read back here and leaves later
  // tests with no open bag.
  imuBag.close();
  write_status = false;

  rosbag::Bag in(bag, rosbag::bagmode::Read);
  std::vector<uint32_t> secs;
  for (const rosbag::MessageInstance& m : rosbag::View(in))
  {
    EXPECT_EQ(m.getTopic(), "/imu_raw");
    sensor_msgs::Imu::ConstPtr imu = m.instantiate<sensor_msgs::Imu>();
    ASSERT_TRUE(imu != nullptr);
    EXPECT_EQ(m.getTime(), imu->header.stamp);
    EXPECT_EQ(imu->angular_velocity.x, imu->header.stamp.sec * 0.001);
    secs.push_back(imu->header.stamp.sec);
  }
  // Samples 1 to 4 came before any bag was open and the zero stamps were dropped, which leaves
  // only 5, 6 and 7.
  EXPECT_EQ(secs, (std::vector<uint32_t>{5, 6, 7}));
  in.close();
  std::string rm = "rm -rf '" + tmp + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}
}  // namespace
