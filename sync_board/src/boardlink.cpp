#include "sync_board/boardlink.h"

#include <arpa/inet.h>
#include <board_wire/mcs_cmd.h>
#include <common/board_cmd.h>
#include <common/device_status.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace boardlink
{
options_t opts;
std::mutex boardctl_mutex_lock;
epoch ep0 = {0, 0, 0, 0, 0, 0};
char logFileName[BOARDLINK_PATH_SIZE];
FILE* fp_log = nullptr;
ros::Subscriber sub_stat;
ros::Publisher pub_stat;

static_assert(BOARDLINK_PATH_SIZE == LOG_FILE_NAME_SIZE, "logFileName holds any log name log_file_name makes");

namespace
{
RecordWriter log_writer;  // every line of the log written whole; the threads share it under log_mutex
std::mutex log_mutex;

// One line into the log (when open) as a whole record.
void write_log(const char* text, size_t len)
{
  std::lock_guard<std::mutex> lock(log_mutex);
  if (fp_log)
  {
    log_writer.write(fp_log, text, len);
  }
}

constexpr int kPauseMs = 1000;

// "[<clock seconds, three decimals>] <line>", as the log's timed lines are written.
std::string timed_line(const char* line)
{
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "[%.3lf] ", timeget_syssec());
  return stamp + std::string(line);
}  // between two looks at the registry, two start attempts, two announcements

// What tells the IMU start thread from the camera start thread.
struct start_stream_t
{
  const char* thread;                                       // thread name in its lines
  const char* count_name;                                   // name of its count parameter
  const int* count;                                         // the count parameter
  int max_count;                                            // the thread runs for counts 1 to this
  const char* listener;                                     // the node whose report it waits for
  int (*get_status)(int*);                                  // reads the listener's status from the registry
  bool check_cameras;                                       // also asks the registry whether every camera has started
  int (*start)(const char*, const std::function<bool()>&);  // the board command that starts the stream
};

const start_stream_t kImuStream = {"thread_start_imu", "imu_num",          &opts.imu_num, 3,
                                   "inertia_tap",      get_imu_udp_status, false,         start_imu};
const start_stream_t kCamStream = {"thread_start_cam", "cam_num",          &opts.cam_num, 8,
                                   "shutter_clock",    get_cam_udp_status, true,          start_cam};

// Waits, once a second, until the stream's listener has reported a status above 0, then starts
// the stream under boardctl_mutex_lock, retrying once a second until the board has answered.
// Ends early when run_flag is cleared (at once: the pauses end at a stop). The flag is looked at
// again once the lock is held, before each command: a stop that came while the other thread's
// command held the lock (up to the TCP client's time-out against a board that does not answer)
// sends nothing more to the board.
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

  while (read_run_flag())
  {
    int status = 0;
    s.get_status(&status);
    if (status <= 0 || (s.check_cameras && !check_camera_all_start(count)))
    {
      snprintf(line, sizeof(line), "waiting %s start\n", s.listener);
      say_timed(line);
      sleep_while_running(kPauseMs);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(boardctl_mutex_lock);
      if (!read_run_flag())
      {
        break;  // stopped while the lock was taken: nothing is sent after a stop
      }
      const int started = s.start(path, read_run_flag);  // its second frame only while running
      sleep_while_running(1);
      if (started)
      {
        break;
      }
    }
    sleep_while_running(kPauseMs);
  }
  snprintf(line, sizeof(line), "%s exit normally\n", s.thread);
  say_timed(line);
}

// A line on standard output and in the log.
void say(const char* text)
{
  printf("%s", text);
  log_text(text);
}

// Ends the node: stops the threads already running and waits for them. The exit status (0).
int finish(pthread_t* threads, int n)
{
  clear_run_flag();
  for (int i = 0; i < n; ++i)
  {
    pthread_join(threads[i], nullptr);
  }
  return 0;
}
}  // namespace

bool board_host_syntax_ok(const std::string& text)
{
  struct in_addr a = {};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1)
  {
    return a.s_addr != htonl(INADDR_ANY);
  }
  // A host name: dot-separated labels of 1 to 63 letters, digits and hyphens, no label beginning
  // or ending with a hyphen, 253 characters at most, and a last label that is not all digits (so
  // that a mistyped IPv4 address such as 10.0.0.300 is not looked up as a name).
  if (text.empty() || text.size() > 253)
  {
    return false;
  }
  size_t begin = 0;
  bool last_all_digits = true;
  while (begin <= text.size())
  {
    size_t end = text.find('.', begin);
    if (end == std::string::npos)
    {
      end = text.size();
    }
    const size_t len = end - begin;
    if (len == 0 || len > 63 || text[begin] == '-' || text[end - 1] == '-')
    {
      return false;
    }
    last_all_digits = true;
    for (size_t i = begin; i < end; ++i)
    {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!isalnum(c) && c != '-')
      {
        return false;
      }
      last_all_digits = last_all_digits && isdigit(c);
    }
    begin = end + 1;
  }
  return !last_all_digits;
}

namespace
{
// Refuses a value with "<node> error, parameter <name> must be <want>, but it is <value>" on
// standard error. Always false.
bool refuse_param(const ros::NodeHandle& nh, const char* name, const char* want, const std::string& value)
{
  fprintf(stderr, "%s error, parameter %s must be %s, but it is %s\n", ros::this_node::getName().c_str(),
          nh.resolveName(name).c_str(), want, value.c_str());
  return false;
}

// The board's address: an IPv4 address, or a host name that resolves to one (looked up here, so
// that a name the board command could not use is refused before anything is sent).
bool check_server_ip(const ros::NodeHandle& nh, const std::string& ip)
{
  const char* want = "the board's IPv4 address (a.b.c.d) or host name";
  if (!board_host_syntax_ok(ip))
  {
    return refuse_param(nh, "server_ip", want, "\"" + ip + "\"");
  }
  struct in_addr a = {};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1)
  {
    return true;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const int err = getaddrinfo(ip.c_str(), nullptr, &hints, &found);
  if (err != 0)
  {
    return refuse_param(nh, "server_ip", "a host name that resolves to an IPv4 address",
                        "\"" + ip + "\", which does not resolve (" + gai_strerror(err) + ")");
  }
  freeaddrinfo(found);
  return true;
}

// value within [low, high]; otherwise refused with want.
bool check_range(const ros::NodeHandle& nh, const char* name, int value, int low, int high, const char* want)
{
  return (value >= low && value <= high) || refuse_param(nh, name, want, std::to_string(value));
}
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  std::string work_dir_param;
  ParamReader params(nh);
  params.get("work_dir", &work_dir_param, "/xxx")
      .get("server_ip", &o->server_ip, MCS_DEFAULT_IP)
      .get("server_port", &o->server_port, MCS_DEFAULT_PORT)
      .get("cam_num", &o->cam_num, 0)
      .get("imu_num", &o->imu_num, 0)
      .get("gps_num", &o->gps_num, 0)
      .get("lid_num", &o->lid_num, 0);
  o->log_usable = resolve_work_dir(work_dir_param, getenv("HOME"), &o->work_dir);
  if (!o->log_usable)
  {
    o->work_dir = work_dir_param;
  }
  if (!params.ok())
  {
    return false;
  }
  // Every value is looked at, so that all the refusals are said at once.
  bool ok = check_server_ip(nh, o->server_ip);
  ok = check_range(nh, "server_port", o->server_port, 1, 65535, "a port 1 to 65535") && ok;
  ok = check_range(nh, "cam_num", o->cam_num, 0, 8, "0 to 8 (0: the camera stream is not started)") && ok;
  ok = check_range(nh, "imu_num", o->imu_num, 0, 3, "0 to 3 (0: the IMU stream is not started)") && ok;
  return ok;
}

void print_options(const options_t& o)
{
  if (!o.log_usable)
  {
    printf(" work_dir \"%s\" means the home directory, but HOME is not set: no log\n", o.work_dir.c_str());
  }
  printf("work_dir     = %s\n", o.work_dir.c_str());
  printf("server_ip    = %s\n", o.server_ip.c_str());
  printf("server_port  = %d\n", o.server_port);
  printf("cam_num      = %d\n", o.cam_num);
  printf("imu_num      = %d\n", o.imu_num);
  printf("gps_num      = %d\n", o.gps_num);
  printf("lid_num      = %d\n", o.lid_num);
}

bool make_board_path(char* path)
{
  if (make_cmd_path(path, BOARDLINK_PATH_SIZE, opts.server_ip.c_str(), opts.server_port))
  {
    return true;
  }
  printf(" server_ip too long (%zu characters): the address, a colon and the port must fit in %d characters\n",
         opts.server_ip.size(), BOARDLINK_PATH_SIZE - 1);
  return false;
}

void open_log()
{
  memset(logFileName, 0, sizeof(logFileName));
  timeget(ep0);
  if (opts.log_usable &&
      !log_file_name(logFileName, sizeof(logFileName), opts.work_dir.c_str(), "boardctl", ep0, ".log"))
  {
    printf(" work_dir too long (%zu characters) for the log file name of at most %d characters: no log\n",
           opts.work_dir.size(), BOARDLINK_PATH_SIZE - 1);
  }
  if (logFileName[0])
  {
    // Never over another log of the same second: the name with a counter then (logFileName).
    fp_log = open_new_log(logFileName, sizeof(logFileName), opts.work_dir.c_str(), "boardctl", ep0, ".log", "w");
  }
  printf("%s logFileName = %s\n", ros::this_node::getName().c_str(), logFileName);
}

void log_text(const char* text) { write_log(text, strlen(text)); }

void say_timed(const char* line)
{
  printf("[%.3lf] %s", timeget_syssec(), line);
  if (fp_log)
  {
    const std::string text = timed_line(line);
    write_log(text.data(), text.size());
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
    sleep_while_running(kPauseMs);
  }
}

void statusHandler(const common::device_status_ros_msg::ConstPtr& msg)
{
  if (fp_log && msg->status == 1)
  {
    char line[128];
    snprintf(line, sizeof(line), "statusHandler type = %d, id = %d, status = %d\n", msg->type, msg->id, msg->status);
    const std::string text = timed_line(line);
    write_log(text.data(), text.size());
  }
  DEVICE_STATUS_MSG m;
  m.type = msg->type;
  m.id = msg->id;
  m.status = msg->status;
  devStatusHandler(m);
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

// The spin thread: the status subscription's callbacks until the stop, with the node handle
// "tarlow_veltrane" held meanwhile. A ROS shutdown alone (rosnode kill, a second node of the same
// name) takes the node out of the graph but does not end it: only SIGINT or SIGTERM does.
void* rosSpinThread(void* /*arg*/)
{
  ros::NodeHandle nh("tarlow_veltrane");
  spin_while_running();
  return nullptr;
}

int run()
{
  open_log();
  device_status_init();

  if (!read_run_flag())
  {
    return 0;  // stopped during the start: nothing is sent to the board after a stop
  }
  char path[BOARDLINK_PATH_SIZE];
  if (!make_board_path(path) || !stop_mcs(path))
  {
    char line[BOARDLINK_PATH_SIZE + 32];
    snprintf(line, sizeof(line), "%s error in stop_mcs\n", ros::this_node::getName().c_str());
    log_text(line);
    printf("%s", line);
    return finish(nullptr, 0);
  }

  announce_board_link();

  char line[64];
  pthread_t threads[3];
  if (pthread_create(&threads[0], nullptr, rosSpinThread, nullptr) != 0)
  {
    say("rosSpinThread thread create error\n");
    return finish(threads, 0);
  }
  snprintf(line, sizeof(line), "rosSpinThread = %lu\n", static_cast<unsigned long>(threads[0]));
  say(line);
  if (pthread_create(&threads[1], nullptr, thread_start_imu, nullptr) != 0)
  {
    say("imu start thread create error\n");
    return finish(threads, 1);
  }
  snprintf(line, sizeof(line), "thread_imu_start_id = %lu\n", static_cast<unsigned long>(threads[1]));
  say(line);
  if (pthread_create(&threads[2], nullptr, thread_start_cam, nullptr) != 0)
  {
    say("cam start thread create error\n");
    return finish(threads, 2);
  }

  pthread_join(threads[1], nullptr);  // IMU start thread
  pthread_join(threads[2], nullptr);  // camera start thread
  pthread_join(threads[0], nullptr);  // spin thread
  return 0;
}
}  // namespace boardlink
