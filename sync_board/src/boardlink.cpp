#include "sync_board/boardlink.h"

#include <boardctl/board_cmd.h>
#include <common/device_status.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

std::string work_dir;
std::string server_ip;
int server_port = 4000;
int cam_num = 0;
int imu_num = 0;
int gps_num = 0;
int lid_num = 0;

std::mutex boardctl_mutex_lock;
epoch ep0 = {0, 0, 0, 0, 0, 0};
char logFileName[BOARDLINK_PATH_SIZE];
FILE* fp_log = nullptr;
ros::Subscriber sub_stat;
ros::Publisher pub_stat;

static_assert(std::atomic<unsigned char>::is_always_lock_free, "run_flag is cleared in a signal handler");

namespace
{
// What tells the IMU start thread from the camera start thread.
struct start_stream_t
{
  const char* thread;         // thread name in its lines
  const char* count_name;     // name of its count parameter
  const int* count;           // the count parameter
  int max_count;              // the thread runs for counts 1 to this
  const char* listener;       // the node whose report it waits for
  int (*get_status)(int*);    // reads the listener's status from the registry
  bool check_cameras;         // also asks the registry whether every camera has started
  int (*start)(const char*);  // the board command that starts the stream
};

const start_stream_t kImuStream = {"thread_start_imu", "imu_num",          &imu_num, 3,
                                   "inertia_tap",      get_imu_udp_status, false,    start_imu};
const start_stream_t kCamStream = {"thread_start_cam", "cam_num",          &cam_num, 8,
                                   "shutter_clock",    get_cam_udp_status, true,     start_cam};

// Waits, once a second, until the stream's listener has reported a status above 0, then starts
// the stream under boardctl_mutex_lock, retrying once a second until the board has answered.
// Ends early when run_flag is cleared (noticed at the latest one pass later).
void run_start_thread(const start_stream_t& s)
{
  char line[128];
  const int count = *s.count;
  if (count < 1 || count > s.max_count)
  {
    printf(" error in %s, invalid %s = %d\n", s.thread, s.count_name, count);
    return;
  }
  char path[BOARDLINK_PATH_SIZE];
  if (!make_board_path(path))
  {
    return;
  }

  bool running = read_run_flag();
  while (running)
  {
    running = read_run_flag();
    int status = 0;
    s.get_status(&status);
    if (status <= 0 || (s.check_cameras && !check_camera_all_start(count)))
    {
      snprintf(line, sizeof(line), "waiting %s start\n", s.listener);
      say_timed(line);
      sleep(1);
      continue;
    }
    int started;
    {
      std::lock_guard<std::mutex> lock(boardctl_mutex_lock);
      started = s.start(path);
      usleep(1000);
    }
    if (started)
    {
      break;
    }
    sleep(1);
    running = read_run_flag();
  }
  snprintf(line, sizeof(line), "%s exit normally\n", s.thread);
  say_timed(line);
}
}  // namespace

bool resolve_work_dir(const std::string& param, const char* home, std::string* dir)
{
  if (param.empty() || param == "~" || param == "/xxx")
  {
    if (!home || !home[0])
    {
      return false;
    }
    *dir = home;
    return true;
  }
  *dir = param;
  return true;
}

int make_log_file_name(char* out, size_t size, const char* dir, const epoch ep)
{
  if (!out || size == 0)
  {
    return 0;
  }
  // Named like every other log of the rig: "%02.0lf" rounds the second, so 59.7 s shows as 60.
  const int len = snprintf(out, size, "%s/boardctl_%04.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf.log", dir ? dir : "",
                           ep[0], ep[1], ep[2], ep[3], ep[4], ep[5]);
  if (!dir || len < 0 || static_cast<size_t>(len) >= size)
  {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

void stop_run(int /*signo*/) { run_flag.store(0); }

void install_stop_run()
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = stop_run;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool make_board_path(char* path)
{
  if (make_cmd_path(path, BOARDLINK_PATH_SIZE, server_ip.c_str(), server_port))
  {
    return true;
  }
  printf(" server_ip too long (%zu characters): the address, a colon and the port must fit in %d characters\n",
         server_ip.size(), BOARDLINK_PATH_SIZE - 1);
  return false;
}

void open_log(bool usable)
{
  memset(logFileName, 0, sizeof(logFileName));
  timeget(ep0);
  if (usable && !make_log_file_name(logFileName, sizeof(logFileName), work_dir.c_str(), ep0))
  {
    printf(" work_dir too long (%zu characters) for the log file name of at most %d characters: no log\n",
           work_dir.size(), BOARDLINK_PATH_SIZE - 1);
  }
  printf("%s logFileName = %s\n", ros::this_node::getName().c_str(), logFileName);
  if (logFileName[0])
  {
    fp_log = fopen(logFileName, "w");
  }
}

void log_text(const char* text)
{
  if (fp_log)
  {
    fputs(text, fp_log);
    fflush(fp_log);
  }
}

void say_timed(const char* line)
{
  printf("[%.3lf] %s", timeget_syssec(), line);
  if (fp_log)
  {
    fprintf(fp_log, "[%.3lf] %s", timeget_syssec(), line);
    fflush(fp_log);
  }
}

void announce_board_link()
{
  common::device_status_ros_msg msg;
  msg.type = DEV_TYPE_BOARDCTL;
  msg.id = 0;
  msg.status = DEV_STAT_START;
  for (int i = 0; i < 3; ++i)
  {
    pub_stat.publish(msg);
    sleep(1);
  }
}

void statusHandler(const common::device_status_ros_msg::ConstPtr& msg)
{
  if (fp_log && msg->status == 1)
  {
    fprintf(fp_log, "[%.3lf] statusHandler type = %d, id = %d, status = %d\n", timeget_syssec(), msg->type, msg->id,
            msg->status);
    fflush(fp_log);
  }
  DEVICE_STATUS_MSG m;
  m.type = msg->type;
  m.id = msg->id;
  m.status = msg->status;
  devStatusHandler(m);
}

void* rosSpinThread(void* /*arg*/)
{
  ros::NodeHandle n("tarlow_veltrane");
  while (read_run_flag())
  {
    ros::spinOnce();
    usleep(1000);
  }
  return nullptr;
}

void* thread_start_imu(void* /*arg*/)
{
  run_start_thread(kImuStream);
  return nullptr;
}

void* thread_start_cam(void* /*arg*/)
{
  run_start_thread(kCamStream);
  return nullptr;
}
