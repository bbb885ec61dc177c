// The per-process device-status registry.
//
// A node that watches the rig keeps here the last status reported for every device and the moment
// each device last reported a status above 0. Its status callback copies every
// device_status_ros_msg into a DEVICE_STATUS_MSG and hands it to devStatusHandler. The registry has
// no thread of its own and keeps nothing across runs: every process starts with all entries 0.
//
// Call device_status_init() once in main before any callback or thread can use the registry; until
// then every call prints the not-ready line and stores nothing, and the getters return 0.
//
// Every device kind has its own lock; setters, getters and the report (device_status_report.h) take
// one lock at a time, so all functions may be called from any thread.
#ifndef COMMON_DEVICE_STATUS_H
#define COMMON_DEVICE_STATUS_H

// Device types: the type field of DEVICE_STATUS_MSG and of device_status_ros_msg.
constexpr int DEV_TYPE_BOARDCTL = 1;  // the board TCP command link; one entry, id ignored
constexpr int DEV_TYPE_MCS_UDP = 2;   // the board's sync datagram stream; one entry, id ignored
constexpr int DEV_TYPE_CAM_UDP = 3;   // the camera trigger datagram stream; one entry, id ignored
constexpr int DEV_TYPE_IMU_UDP = 4;   // the IMU datagram stream; one entry, id ignored
constexpr int DEV_TYPE_CAM = 5;       // a camera, id 0 to MAX_CAM_NUM - 1
constexpr int DEV_TYPE_IMU = 6;       // an IMU, id 0 to MAX_IMU_NUM - 1
constexpr int DEV_TYPE_LID = 7;       // a LiDAR, id 0 to MAX_LID_NUM - 1
constexpr int DEV_TYPE_ODO = 8;       // the odometer; one entry, id ignored
constexpr int DEV_TYPE_GPS = 9;       // a GPS receiver, id 0 to MAX_GPS_NUM - 1

// Slots of the indexed kinds.
constexpr int MAX_CAM_NUM = 8;
constexpr int MAX_IMU_NUM = 3;
constexpr int MAX_LID_NUM = 1;
constexpr int MAX_GPS_NUM = 4;

// Status codes. Any int is stored as it arrives; only these four have a meaning.
constexpr int DEV_STAT_UNKNOWN = 0;  // nothing reported yet (every entry starts with it)
constexpr int DEV_STAT_START = 1;    // the device's program has started
constexpr int DEV_STAT_ACTIVE = 2;   // data is flowing
constexpr int DEV_STAT_STOP = 4;     // the device stopped (there is no code 3)

// The registry's input record, passed by value.
struct DEVICE_STATUS_MSG
{
  int type = 0;    // device type, DEV_TYPE_*
  int id = -1;     // index of the device within its type
  int status = 0;  // status code, DEV_STAT_*
};

// Makes the registry ready. The entries keep their values.
void device_status_init();

// True when the registry is ready; otherwise prints
// " device status not inited, please call device_status_init()" and returns false.
bool check_device_status_inited();

// Stores one status report under its type (and id for the indexed kinds). An unknown type prints
// " devStatusHandler unknown type %d" and changes nothing.
void devStatusHandler(DEVICE_STATUS_MSG msg);

// Setters of the single-entry kinds: the id is ignored. A status above 0 also stores the current
// time (seconds since 1970) as the entry's last-activity time; 0 or below leaves that time as it was.
void boardctlStatusHandler(int id, int status);
void mcsUdpStatusHandler(int id, int status);
void camUdpStatusHandler(int id, int status);
void imuUdpStatusHandler(int id, int status);
void odoStatusHandler(int id, int status);

// Setters of the indexed kinds: as above for slot id. An id outside the kind's slots prints
// " error in <setter>, invalid id = %d" and changes nothing.
void camStatusHandler(int id, int status);
void imuStatusHandler(int id, int status);
void lidStatusHandler(int id, int status);
void gpsStatusHandler(int id, int status);

// Always 1, for any number of cameras, ready or not.
int check_camera_all_start(int num);

// Getters: copy the kind's status into *status and return 1. A null pointer returns 0 and writes
// nothing; while the registry is not ready 0 is written and 0 returned. get_cam_udp_status also
// prints "get_cam_udp_status status = %d" after every successful read.
int get_boardctl_status(int* status);
int get_cam_udp_status(int* status);
int get_imu_udp_status(int* status);

#endif  // COMMON_DEVICE_STATUS_H
