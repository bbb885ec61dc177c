// Test fixture for the device-status registry and its report: a fresh registry for every test and
// a clock the test sets by hand.
#ifndef COMMON_TEST_DEVICE_STATUS_FIXTURE_H
#define COMMON_TEST_DEVICE_STATUS_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "common/detail/device_status_detail.h"
#include "common/device_status.h"

namespace device_status_test
{
// The hand-set clock: seconds since 1970.
inline double& fake_now()
{
  static double now = 0.0;
  return now;
}

inline double fake_syssec() { return fake_now(); }

// The calendar epoch of fake_now(), as timeget() would give it for that moment.
inline void fake_timeget(double* ep)
{
  double whole = std::floor(fake_now());
  time_t t = static_cast<time_t>(whole);
  struct tm tm;
  gmtime_r(&t, &tm);
  ep[0] = tm.tm_year + 1900;
  ep[1] = tm.tm_mon + 1;
  ep[2] = tm.tm_mday;
  ep[3] = tm.tm_hour;
  ep[4] = tm.tm_min;
  ep[5] = tm.tm_sec + (fake_now() - whole);
}

// 2020-09-13 12:26:40 UTC.
constexpr double kT0 = 1600000000.0;

// The entry of a device as stored.
inline device_status_detail::Entry entry(int type, int index)
{
  device_status_detail::Entry e[MAX_CAM_NUM] = {};
  int n = device_status_detail::copy_entries(type, e, MAX_CAM_NUM);
  EXPECT_LT(index, n) << "type " << type;
  return e[index];
}

inline DEVICE_STATUS_MSG msg(int type, int id, int status)
{
  DEVICE_STATUS_MSG m;
  m.type = type;
  m.id = id;
  m.status = status;
  return m;
}

// Hands one status report to the registry, as a node's status callback does.
inline void send(int type, int id, int status) { devStatusHandler(msg(type, id, status)); }

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string printed(F f)
{
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Every test starts with a ready, empty registry on the hand-set clock at kT0.
class DeviceStatusTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fake_now() = kT0;
    device_status_detail::set_clock({fake_timeget, fake_syssec});
    device_status_detail::reset();
    device_status_init();
  }

  void TearDown() override
  {
    device_status_detail::reset();
    device_status_detail::set_clock({nullptr, nullptr});
  }
};
}  // namespace device_status_test

#endif  // COMMON_TEST_DEVICE_STATUS_FIXTURE_H
