#include "common/device_status.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/detail/device_status_detail.h"
#include "common/time_util.h"

namespace
{
// The registry of this process. Each kind's statuses and last-activity times (seconds since 1970
// of the last report above 0, 0.0 until then) are read and written only under that kind's lock.
int boardctl_status;
int mcs_udp_status;
int cam_udp_status;
int imu_udp_status;
int imu_status[MAX_IMU_NUM];
int cam_status[MAX_CAM_NUM];
int gps_status[MAX_GPS_NUM];
int lid_status[MAX_LID_NUM];
int odo_status;

double last_boardctl_active_time;
double last_mcs_udp_active_time;
double last_cam_udp_active_time;
double last_imu_udp_active_time;
double last_imu_active_time[MAX_IMU_NUM];
double last_cam_active_time[MAX_CAM_NUM];
double last_gps_active_time[MAX_GPS_NUM];
double last_lid_active_time[MAX_LID_NUM];
double last_odo_active_time;

// Default (non-recursive) mutexes, constant-initialised and so usable from program start.
std::mutex boardctl_status_mutex_lock;
std::mutex mcs_udp_status_mutex_lock;
std::mutex cam_udp_status_mutex_lock;
std::mutex imu_udp_status_mutex_lock;
std::mutex imu_status_mutex_lock;
std::mutex cam_status_mutex_lock;
std::mutex gps_status_mutex_lock;
std::mutex lid_status_mutex_lock;
std::mutex odo_status_mutex_lock;

// Set by device_status_init(), normally once in main before other threads start.
std::atomic<bool> device_status_inited{false};

// The clock a test may put in place of the computer's (null: the computer's clock).
std::atomic<void (*)(double*)> test_timeget{nullptr};
std::atomic<double (*)()> test_syssec{nullptr};

// One device kind: its entries, their lock and how its setter is named in messages.
struct Kind
{
  const char* setter;  // setter name, for the invalid-id line
  bool indexed;        // true: the id selects a slot; false: one entry, the id is ignored
  int slots;           // number of entries
  std::mutex* lock;    // guards status and times
  int* status;         // status codes, slots of them
  double* times;       // last-activity times, slots of them
};

const Kind kKinds[] = {
    {"boardctlStatusHandler", false, 1, &boardctl_status_mutex_lock, &boardctl_status, &last_boardctl_active_time},
    {"mcsUdpStatusHandler", false, 1, &mcs_udp_status_mutex_lock, &mcs_udp_status, &last_mcs_udp_active_time},
    {"camUdpStatusHandler", false, 1, &cam_udp_status_mutex_lock, &cam_udp_status, &last_cam_udp_active_time},
    {"imuUdpStatusHandler", false, 1, &imu_udp_status_mutex_lock, &imu_udp_status, &last_imu_udp_active_time},
    {"camStatusHandler", true, MAX_CAM_NUM, &cam_status_mutex_lock, cam_status, last_cam_active_time},
    {"imuStatusHandler", true, MAX_IMU_NUM, &imu_status_mutex_lock, imu_status, last_imu_active_time},
    {"lidStatusHandler", true, MAX_LID_NUM, &lid_status_mutex_lock, lid_status, last_lid_active_time},
    {"odoStatusHandler", false, 1, &odo_status_mutex_lock, &odo_status, &last_odo_active_time},
    {"gpsStatusHandler", true, MAX_GPS_NUM, &gps_status_mutex_lock, gps_status, last_gps_active_time},
};

// The kind of a device type, null for an unknown type.
const Kind* kind_of(int type)
{
  if (type < DEV_TYPE_BOARDCTL || type > DEV_TYPE_GPS)
  {
    return nullptr;
  }
  return &kKinds[type - DEV_TYPE_BOARDCTL];
}

void store(int type, int id, int status)
{
  if (!check_device_status_inited())
  {
    return;
  }
  const Kind& k = *kind_of(type);
  int slot = 0;
  if (k.indexed)
  {
    if (id < 0 || id >= k.slots)
    {
      printf(" error in %s, invalid id = %d\n", k.setter, id);
      return;
    }
    slot = id;
  }
  std::lock_guard<std::mutex> guard(*k.lock);
  k.status[slot] = status;
  if (status > 0)
  {
    k.times[slot] = device_status_detail::clock_syssec();
  }
}

// Copies a single-entry kind's status through status; false when the registry is not ready or
// status is null.
bool load(int type, int* status)
{
  if (!status)
  {
    return false;
  }
  *status = 0;
  if (!check_device_status_inited())
  {
    return false;
  }
  const Kind& k = *kind_of(type);
  std::lock_guard<std::mutex> guard(*k.lock);
  *status = *k.status;
  return true;
}
}  // namespace

void device_status_init()
{
  // The locks are statically initialised with default attributes; initialising a mutex again
  // while another thread may hold it would be undefined, so only the ready flag is set here.
  device_status_inited.store(true);
}

bool check_device_status_inited()
{
  if (device_status_inited.load())
  {
    return true;
  }
  printf(" device status not inited, please call device_status_init()\n");
  return false;
}

void devStatusHandler(DEVICE_STATUS_MSG msg)
{
  if (!check_device_status_inited())
  {
    return;
  }
  // The setters by device type, 1 to 9.
  static void (*const setters[])(int, int) = {boardctlStatusHandler, mcsUdpStatusHandler, camUdpStatusHandler,
                                              imuUdpStatusHandler,   camStatusHandler,    imuStatusHandler,
                                              lidStatusHandler,      odoStatusHandler,    gpsStatusHandler};
  if (msg.type < DEV_TYPE_BOARDCTL || msg.type > DEV_TYPE_GPS)
  {
    printf(" devStatusHandler unknown type %d\n", msg.type);
    return;
  }
  setters[msg.type - DEV_TYPE_BOARDCTL](msg.id, msg.status);
}

void boardctlStatusHandler(int id, int status) { store(DEV_TYPE_BOARDCTL, id, status); }
void mcsUdpStatusHandler(int id, int status) { store(DEV_TYPE_MCS_UDP, id, status); }
void camUdpStatusHandler(int id, int status) { store(DEV_TYPE_CAM_UDP, id, status); }
void imuUdpStatusHandler(int id, int status) { store(DEV_TYPE_IMU_UDP, id, status); }
void odoStatusHandler(int id, int status) { store(DEV_TYPE_ODO, id, status); }
void camStatusHandler(int id, int status) { store(DEV_TYPE_CAM, id, status); }
void imuStatusHandler(int id, int status) { store(DEV_TYPE_IMU, id, status); }
void lidStatusHandler(int id, int status) { store(DEV_TYPE_LID, id, status); }
void gpsStatusHandler(int id, int status) { store(DEV_TYPE_GPS, id, status); }

int check_camera_all_start(int /*num*/) { return 1; }

int get_boardctl_status(int* status) { return load(DEV_TYPE_BOARDCTL, status) ? 1 : 0; }

int get_imu_udp_status(int* status) { return load(DEV_TYPE_IMU_UDP, status) ? 1 : 0; }

int get_cam_udp_status(int* status)
{
  if (!load(DEV_TYPE_CAM_UDP, status))
  {
    return 0;
  }
  printf("get_cam_udp_status status = %d\n", *status);
  return 1;
}

namespace device_status_detail
{
int copy_entries(int type, Entry* out, int n)
{
  const Kind* k = kind_of(type);
  if (!k || !out || n < 1)
  {
    return 0;
  }
  int count = n < k->slots ? n : k->slots;
  std::lock_guard<std::mutex> guard(*k->lock);
  for (int i = 0; i < count; ++i)
  {
    out[i].status = k->status[i];
    out[i].last_active_time = k->times[i];
  }
  return count;
}

bool inited() { return device_status_inited.load(); }

double clock_syssec()
{
  double (*syssec)() = test_syssec.load();
  return syssec ? syssec() : timeget_syssec();
}

void clock_epoch(double* ep)
{
  void (*get)(double*) = test_timeget.load();
  if (get)
  {
    get(ep);
  }
  else
  {
    timeget(ep);
  }
}

void set_clock(Clock clock)
{
  bool own = clock.timeget && clock.syssec;
  test_timeget.store(own ? clock.timeget : nullptr);
  test_syssec.store(own ? clock.syssec : nullptr);
}

void reset()
{
  device_status_inited.store(false);
  for (const Kind& k : kKinds)
  {
    std::lock_guard<std::mutex> guard(*k.lock);
    for (int i = 0; i < k.slots; ++i)
    {
      k.status[i] = 0;
      k.times[i] = 0.0;
    }
  }
}
}  // namespace device_status_detail
