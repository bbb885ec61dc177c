/*
 * Tests the storing side of the device-status registry: devStatusHandler sends each message by
 * type to its handler, which writes the status and last-activity time into that type's indexed
 * entries. Bad ids and unknown types print one line and store nothing, and every call made before
 * device_status_init prints the not-ready line instead. Each test starts from the fixture's empty,
 * ready registry on the hand-set clock. everything() takes a snapshot of every entry before and
 * after a call, so a test can show that exactly one entry changed or that none did.
 */
#include "common/device_status.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/time_util.h"
#include "device_status_fixture.h"

using device_status_detail::Entry;
using device_status_test::DeviceStatusTest;
using device_status_test::entry;
using device_status_test::fake_now;
using device_status_test::kT0;
using device_status_test::msg;
using device_status_test::printed;
using device_status_test::send;

namespace
{
// The line that each registry call prints while the registry is not ready.
const char kNotReady[] = " device status not inited, please call device_status_init()\n";

// Entry counts of the device types 1 to 9.
const int kSlots[] = {0, 1, 1, 1, 1, MAX_CAM_NUM, MAX_IMU_NUM, MAX_LID_NUM, 1, MAX_GPS_NUM};

// Every entry of the registry, type by type, as "type/index=status@time".
std::vector<std::string> everything()
{
  std::vector<std::string> all;
  // The type value indexes kSlots directly, which relies on the types running from 1 to 9 in this
  // order; kSlots[0] is never read.
  for (int type = DEV_TYPE_BOARDCTL; type <= DEV_TYPE_GPS; ++type)
  {
    Entry e[MAX_CAM_NUM] = {};
    // copy_entries returns how many entries it copied, so a type whose slot count changes fails
    // here before its contents are compared.
    int n = device_status_detail::copy_entries(type, e, MAX_CAM_NUM);
    EXPECT_EQ(n, kSlots[type]) << "type " << type;
    for (int i = 0; i < n; ++i)
    {
      all.push_back(std::to_string(type) + "/" + std::to_string(i) + "=" + std::to_string(e[i].status) + "@" +
                    std::to_string(e[i].last_active_time));
    }
  }
  return all;
}
}  // namespace

// A default message has type 0, which devStatusHandler rejects as an unknown type.
TEST(DeviceStatusMsg, Defaults)
{
  DEVICE_STATUS_MSG m;
  EXPECT_EQ(m.type, 0);
  EXPECT_EQ(m.id, -1);
  EXPECT_EQ(m.status, 0);
}

// Every type reaches its own entry, and only that one; single-entry kinds ignore the id.
TEST_F(DeviceStatusTest, EveryTypeStoresItsOwnEntry)
{
  struct
  {
    int type, id, status;
    int index;  // the entry that must change
  } cases[] = {
      {DEV_TYPE_BOARDCTL, 57, 2, 0}, {DEV_TYPE_MCS_UDP, -5, 1, 0},  {DEV_TYPE_CAM_UDP, 0, 2, 0},
      {DEV_TYPE_IMU_UDP, 99, 1, 0},  {DEV_TYPE_ODO, INT_MIN, 2, 0}, {DEV_TYPE_CAM, 0, 1, 0},
      {DEV_TYPE_CAM, 3, 2, 3},       {DEV_TYPE_CAM, 7, 2, 7},       {DEV_TYPE_IMU, 0, 2, 0},
      {DEV_TYPE_IMU, 2, 1, 2},       {DEV_TYPE_LID, 0, 2, 0},       {DEV_TYPE_GPS, 0, 1, 0},
      {DEV_TYPE_GPS, 3, 4, 3},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " id " + std::to_string(c.id));
    device_status_detail::reset();
    device_status_init();
    // Each case gets its own time, so the stored time proves that this send wrote it. For example,
    // GPS (type 9) with id 3 stores kT0 + 9.003, and INT_MIN as an id only shifts the time back by
    // about 2147483.648 s.
    fake_now() = kT0 + c.type + c.id * 0.001;
    std::vector<std::string> before = everything();

    std::string out = printed([&] { send(c.type, c.id, c.status); });

    EXPECT_EQ(out, "");
    Entry e = entry(c.type, c.index);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.last_active_time, fake_now());
    std::vector<std::string> after = everything();
    int changed = 0;
    // The snapshots line up entry by entry because the slot counts are fixed per type, so this
    // counts the entries that changed. Exactly one means the neighbouring slots and other types
    // stayed untouched.
    for (size_t i = 0; i < before.size(); ++i)
    {
      changed += before[i] != after[i];
    }
    EXPECT_EQ(changed, 1);
  }
}

TEST_F(DeviceStatusTest, InvalidIdsPrintTheirLineAndChangeNothing)
{
  struct
  {
    int type, id;
    const char* line;
  } cases[] = {
      {DEV_TYPE_CAM, 8, " error in camStatusHandler, invalid id = 8\n"},
      {DEV_TYPE_CAM, -1, " error in camStatusHandler, invalid id = -1\n"},
      {DEV_TYPE_CAM, INT_MIN, " error in camStatusHandler, invalid id = -2147483648\n"},
      {DEV_TYPE_IMU, 3, " error in imuStatusHandler, invalid id = 3\n"},
      {DEV_TYPE_IMU, -1, " error in imuStatusHandler, invalid id = -1\n"},
      {DEV_TYPE_GPS, 4, " error in gpsStatusHandler, invalid id = 4\n"},
      {DEV_TYPE_GPS, -2, " error in gpsStatusHandler, invalid id = -2\n"},
      {DEV_TYPE_LID, 1, " error in lidStatusHandler, invalid id = 1\n"},
      {DEV_TYPE_LID, -1, " error in lidStatusHandler, invalid id = -1\n"},
      {DEV_TYPE_LID, INT_MAX, " error in lidStatusHandler, invalid id = 2147483647\n"},
  };
  // This entry has status 2 at kT0, and it must still read that after every rejected id.
  send(DEV_TYPE_CAM, 7, 2);  // a stored entry that must survive
  std::vector<std::string> before = everything();
  for (const auto& c : cases)
  {
    EXPECT_EQ(printed([&] { send(c.type, c.id, 1); }), c.line);
  }
  EXPECT_EQ(before, everything());
}

TEST_F(DeviceStatusTest, UnknownTypesPrintTheirLineAndChangeNothing)
{
  send(DEV_TYPE_GPS, 1, 2);
  std::vector<std::string> before = everything();
  struct
  {
    int type;
    const char* line;
  } cases[] = {
      {0, " devStatusHandler unknown type 0\n"},
      {10, " devStatusHandler unknown type 10\n"},
      {-3, " devStatusHandler unknown type -3\n"},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(printed([&] { send(c.type, 0, 2); }), c.line);
  }
  EXPECT_EQ(before, everything());
}

// Only a status above 0 moves the last-activity time; any int is stored as it arrives.
TEST_F(DeviceStatusTest, StatusAboveZeroRefreshesTheActivityTime)
{
  struct
  {
    int status;
    bool refreshes;
  } steps[] = {{2, true}, {0, false}, {-7, false}, {4, true}, {3, true}, {0, false}, {1, true}};
  // Trace: status 2 at kT0+1.5 sets the time, 0 at +3.0 and -7 at +4.5 keep kT0+1.5, and 4 at +6.0
  // refreshes it.
  double last = 0.0;
  for (const auto& s : steps)
  {
    fake_now() += 1.5;
    if (s.refreshes)
    {
      last = fake_now();
    }
    send(DEV_TYPE_CAM, 3, s.status);
    // The direct single-entry handler is called with the same status and must follow the same
    // refresh rule.
    camUdpStatusHandler(0, s.status);
    for (Entry e : {entry(DEV_TYPE_CAM, 3), entry(DEV_TYPE_CAM_UDP, 0)})
    {
      EXPECT_EQ(e.status, s.status);
      EXPECT_EQ(e.last_active_time, last) << "status " << s.status;
    }
  }
}

TEST_F(DeviceStatusTest, ReadsTheComputersClockByDefault)
{
  // With both clock hooks null the registry reads timeget_syssec itself, so the stored time must
  // fall between the two reads taken around the call.
  device_status_detail::set_clock({nullptr, nullptr});
  double before = timeget_syssec();
  gpsStatusHandler(2, 2);
  double after = timeget_syssec();
  Entry e = entry(DEV_TYPE_GPS, 2);
  EXPECT_GE(e.last_active_time, before);
  EXPECT_LE(e.last_active_time, after);
}

TEST_F(DeviceStatusTest, InitKeepsTheEntries)
{
  send(DEV_TYPE_LID, 0, 2);
  // A second init keeps the stored status and time.
  device_status_init();
  EXPECT_EQ(entry(DEV_TYPE_LID, 0).status, 2);
  EXPECT_EQ(entry(DEV_TYPE_LID, 0).last_active_time, kT0);
}

// Until device_status_init every call prints the not-ready line once and stores nothing.
TEST_F(DeviceStatusTest, NotReady)
{
  // Clears the ready state that SetUp established.
  device_status_detail::reset();
  EXPECT_EQ(printed([] { EXPECT_FALSE(check_device_status_inited()); }), kNotReady);

  const DEVICE_STATUS_MSG msgs[] = {msg(DEV_TYPE_CAM, 3, 2), msg(DEV_TYPE_CAM, 99, 2), msg(12, 0, 2),
                                    msg(DEV_TYPE_BOARDCTL, 0, 1)};
  for (const auto& m : msgs)
  {
    EXPECT_EQ(printed([&] { devStatusHandler(m); }), kNotReady) << "type " << m.type << " id " << m.id;
  }
  // Each of the nine direct handlers, one per device type.
  void (*setters[])(int, int) = {boardctlStatusHandler, mcsUdpStatusHandler, camUdpStatusHandler,
                                 imuUdpStatusHandler,   camStatusHandler,    imuStatusHandler,
                                 lidStatusHandler,      odoStatusHandler,    gpsStatusHandler};
  for (auto set : setters)
  {
    EXPECT_EQ(printed([&] { set(0, 2); }), kNotReady);
  }
  int (*getters[])(int*) = {get_boardctl_status, get_cam_udp_status, get_imu_udp_status};
  for (auto get : getters)
  {
    int status = 77;
    EXPECT_EQ(printed([&] { EXPECT_EQ(get(&status), 0); }), kNotReady);
    EXPECT_EQ(status, 0);
    // A null pointer returns 0 with no output even while not ready, so the null check runs before
    // the ready check.
    EXPECT_EQ(printed([&] { EXPECT_EQ(get(nullptr), 0); }), "");  // a null pointer is refused first
  }
  for (int n : {0, 8, 99, -1})
  {
    // While not ready this returns 1 for any count, without printing.
    EXPECT_EQ(printed([&] { EXPECT_EQ(check_camera_all_start(n), 1); }), "");
  }

  // After init, every entry of every type holds status 0 at time 0.
  device_status_init();
  std::vector<std::string> all = everything();
  for (const auto& e : all)
  {
    EXPECT_EQ(e.substr(e.find('=')), "=0@0.000000");
  }
}

TEST_F(DeviceStatusTest, Getters)
{
  boardctlStatusHandler(0, 1);
  camUdpStatusHandler(0, 2);
  imuUdpStatusHandler(0, 4);
  struct
  {
    int (*get)(int*);
    int want;
    const char* line;
  } cases[] = {
      {get_boardctl_status, 1, ""},
      {get_cam_udp_status, 2, "get_cam_udp_status status = 2\n"},
      {get_imu_udp_status, 4, ""},
  };
  for (const auto& c : cases)
  {
    int status = -9;
    EXPECT_EQ(printed([&] { EXPECT_EQ(c.get(&status), 1); }), c.line);
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(printed([&] { EXPECT_EQ(c.get(nullptr), 0); }), "");  // a null pointer: 0, nothing printed
  }
  // One line per successful call, with the value read at that call.
  camUdpStatusHandler(0, 0);
  int status = -1;
  EXPECT_EQ(printed(
                [&]
                {
                  // Each call prints the status current at that moment: 0 before the handler call
                  // and 1 after it.
                  get_cam_udp_status(&status);
                  camUdpStatusHandler(0, 1);
                  get_cam_udp_status(&status);
                }),
            "get_cam_udp_status status = 0\nget_cam_udp_status status = 1\n");
  for (int n : {0, 8, 99})
  {
    // No camera has reported here, yet each of these counts returns 1.
    EXPECT_EQ(check_camera_all_start(n), 1) << n;
  }
}
