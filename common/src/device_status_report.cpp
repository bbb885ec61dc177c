#include "common/device_status_report.h"

#include <cstdio>

#include "common/detail/device_status_detail.h"
#include "common/device_status.h"
#include "common/time_util.h"

const char* const stat_str[7] = {"UNKNOWN", "START", "WAITING", "ACTIVE", "TIMEOUT", "STOP", nullptr};

const double thres_timeout = 10.0;

namespace
{
using device_status_detail::Entry;

// Indices into stat_str.
enum
{
  kWordUnknown,
  kWordStart,
  kWordWaiting,
  kWordActive,
  kWordTimeout,
  kWordStop
};

// Shown for a status that has no word in its block: the stored number is printed beside it.
const char kWordInvalid[] = "INVALID";

// The status word of an entry whose last report above 0 is age seconds old. stop_known: the block
// shows status 4 as "STOP" (the GPS block only).
const char* status_word(int status, double age, bool stop_known)
{
  bool silent = age >= thres_timeout;
  switch (status)
  {
    case DEV_STAT_UNKNOWN:
      return stat_str[kWordUnknown];
    case DEV_STAT_START:
      return stat_str[silent ? kWordWaiting : kWordStart];
    case DEV_STAT_ACTIVE:
      return stat_str[silent ? kWordTimeout : kWordActive];
    case DEV_STAT_STOP:
      return stop_known ? stat_str[kWordStop] : kWordInvalid;
    default:
      return kWordInvalid;
  }
}

void print_row(int index, const Entry& e, double now, bool stop_known)
{
  printf("      %d  %d %14.3lf %s\n", index, e.status, e.last_active_time,
         status_word(e.status, now - e.last_active_time, stop_known));
}

// A block of a single-entry kind: its header and the row with index 0.
void report_single(int type, const char* header)
{
  double now = device_status_detail::clock_syssec();
  if (!device_status_detail::inited())
  {
    return;
  }
  Entry e = {0, 0.0};
  device_status_detail::copy_entries(type, &e, 1);
  printf("%s", header);
  print_row(0, e, now, false);
}

// A block of an indexed kind with n rows; kind names the block ("cam"), count_name its count
// ("Cam"). The entries are copied under the kind's lock and printed after it is released.
void report_indexed(int type, int n, int slots, const char* kind, const char* count_name)
{
  double now = device_status_detail::clock_syssec();
  if (!device_status_detail::inited())
  {
    return;
  }
  if (n < 1 || n > slots)
  {
    printf(" error in report_all_%s_status, invalid n%s = %d\n", kind, count_name, n);
    return;
  }
  Entry e[MAX_CAM_NUM] = {};
  static_assert(MAX_CAM_NUM >= MAX_GPS_NUM && MAX_CAM_NUM >= MAX_LID_NUM, "room for every indexed kind");
  int count = device_status_detail::copy_entries(type, e, n);
  printf(" %s status : n%s = %d\n", kind, count_name, n);
  for (int i = 0; i < count; ++i)
  {
    print_row(i, e[i], now, type == DEV_TYPE_GPS);
  }
}
}  // namespace

void report_mcs_udp_status() { report_single(DEV_TYPE_MCS_UDP, " mcs udp status\n"); }

void report_cam_udp_status() { report_single(DEV_TYPE_CAM_UDP, " cam udp status\n"); }

void report_imu_udp_status() { report_single(DEV_TYPE_IMU_UDP, " imu udp status\n"); }

void report_all_cam_status(int nCam) { report_indexed(DEV_TYPE_CAM, nCam, MAX_CAM_NUM, "cam", "Cam"); }

void report_all_gps_status(int nGps) { report_indexed(DEV_TYPE_GPS, nGps, MAX_GPS_NUM, "gps", "Gps"); }

void report_all_lid_status(int nLid) { report_indexed(DEV_TYPE_LID, nLid, MAX_LID_NUM, "lid", "Lid"); }

void report_all_device_status(int nCam, int /*nImu*/, int nGps, int nLid)
{
  if (!check_device_status_inited())
  {
    return;
  }
  epoch ep = {0, 0, 0, 0, 0, 0};
  device_status_detail::clock_epoch(ep);
  int week = 0;
  double sow = 0.0;
  epoch2gpst(ep, &week, &sow);

  printf("-------------------------------------------------------\n");
  printf("all device status at %04.0lf %02.0lf %02.0lf %02.0lf %02.0lf %02.0lf %14.3lf %04d %10.3lf\n", ep[0], ep[1],
         ep[2], ep[3], ep[4], ep[5], epoch2utcsec(ep), week, sow);
  report_mcs_udp_status();
  report_cam_udp_status();
  report_imu_udp_status();
  report_all_cam_status(nCam);
  report_all_gps_status(nGps);
  report_all_lid_status(nLid);
  printf("\n");
}
