// The console report of the device-status registry (common/device_status.h).
//
// report_all_device_status prints, to standard output, a line of 55 '-', a time line, one block per
// shown device kind and an empty line:
//
//   all device status at 2020 09 13 12 26 40 1600000000.250 2123  44800.250
//    mcs udp status
//         0  2 1600000000.250 ACTIVE
//    ...
//    cam status : nCam = 2
//         0  1 1599999990.000 WAITING
//         1  0          0.000 UNKNOWN
//
// Each row gives the index, the stored status, the time of the last report above 0 (seconds since
// 1970) and a status word: a started or active device silent for thres_timeout seconds or more shows
// "WAITING" or "TIMEOUT". A status without a word in its block (3, negative, or 4 outside the GPS
// block) shows "INVALID".
#ifndef COMMON_DEVICE_STATUS_REPORT_H
#define COMMON_DEVICE_STATUS_REPORT_H

// The status words "UNKNOWN", "START", "WAITING", "ACTIVE", "TIMEOUT", "STOP", ended by a null
// pointer.
extern const char* const stat_str[7];

// Seconds of silence after which "START" shows as "WAITING" and "ACTIVE" as "TIMEOUT": 10.0.
extern const double thres_timeout;

// Prints the whole report. nCam camera rows (1 to 8), nGps GPS rows (1 to 4), nLid LiDAR rows
// (exactly 1); a count outside its range prints the block's invalid-count line in its place. nImu is
// accepted and not used: the report has no IMU block. While the registry is not ready only the
// not-ready line is printed.
void report_all_device_status(int nCam, int nImu, int nGps, int nLid);

// The blocks of the report, in the order it prints them.
void report_mcs_udp_status();
void report_cam_udp_status();
void report_imu_udp_status();
void report_all_cam_status(int nCam);
void report_all_gps_status(int nGps);
void report_all_lid_status(int nLid);

#endif  // COMMON_DEVICE_STATUS_REPORT_H
