#include "common/node_runtime.h"

#include <common/data_save_path_ros_srv.h>
#include <netdb.h>
#include <ros/callback_queue.h>
#include <ros/header.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/run_flag.h"

namespace
{
constexpr int kServicePollMs = 50;        // how often the wait for the save-path service looks for it
constexpr int kStopCheckMs = 100;         // how often a wait for the save-path answer looks for a ROS shutdown
constexpr uint32_t kMaxAnswer = 1 << 20;  // bytes; a longer header or answer is no save-path answer

// "an integer (127)", "a string ("abc")", ...: what a parameter server value is, for the refusal.
std::string describe(XmlRpc::XmlRpcValue& v)
{
  std::ostringstream os;
  switch (v.getType())
  {
    case XmlRpc::XmlRpcValue::TypeInt:
      os << "an integer (" << static_cast<int>(v) << ")";
      break;
    case XmlRpc::XmlRpcValue::TypeDouble:
      os << "a floating-point number (" << static_cast<double>(v) << ")";
      break;
    case XmlRpc::XmlRpcValue::TypeBoolean:
      os << "a boolean (" << (static_cast<bool>(v) ? "true" : "false") << ")";
      break;
    case XmlRpc::XmlRpcValue::TypeString:
      os << "a string (\"" << static_cast<std::string>(v) << "\")";
      break;
    case XmlRpc::XmlRpcValue::TypeArray:
      os << "a list";
      break;
    case XmlRpc::XmlRpcValue::TypeStruct:
      os << "a dictionary";
      break;
    default:
      os << "another type";
      break;
  }
  return os.str();
}

// Asks the master for the parameter name of nh. 1 with its value in *v; 0 when it is not set;
// -1 when the master could not be asked or gave no answer of its own (a failed request must never
// read as "not set": the program would go on with a default nobody gave).
int ask_master(const ros::NodeHandle& nh, const std::string& name, XmlRpc::XmlRpcValue* v)
{
  XmlRpc::XmlRpcValue args, response;
  args[0] = ros::this_node::getName();
  args[1] = nh.resolveName(name);
  if (ros::master::execute("getParam", args, response, *v, false))
  {
    return 1;
  }
  // The parameter server answers a name it does not hold with the status code -1.
  const bool answered = response.valid() && response.getType() == XmlRpc::XmlRpcValue::TypeArray &&
                        response.size() >= 1 && response[0].getType() == XmlRpc::XmlRpcValue::TypeInt;
  return answered && static_cast<int>(response[0]) == -1 ? 0 : -1;
}

// Takes v into *value when it has the type wanted (a whole number is a double too).
template <class T>
bool take_value(XmlRpc::XmlRpcValue& v, XmlRpc::XmlRpcValue::Type type, T* value)
{
  if (v.getType() != type)
  {
    return false;
  }
  *value = static_cast<T>(v);
  return true;
}

bool take_value(XmlRpc::XmlRpcValue& v, XmlRpc::XmlRpcValue::Type type, double* value)
{
  if (v.getType() == XmlRpc::XmlRpcValue::TypeInt)
  {
    *value = static_cast<int>(v);
    return true;
  }
  return take_value<double>(v, type, value);
}

// Reads name into *value when it is set with the type wanted. False, after the refusal line on
// standard error, when it is set with another type or cannot be read (*value is then left alone).
template <class T>
bool read_param(const ros::NodeHandle& nh, const std::string& name, XmlRpc::XmlRpcValue::Type type, const char* want,
                T* value)
{
  XmlRpc::XmlRpcValue v;
  const int got = ask_master(nh, name, &v);
  if (got == 0)
  {
    return true;
  }
  if (got < 0)
  {
    fprintf(stderr, "%s error, parameter %s could not be read from the ROS master\n", ros::this_node::getName().c_str(),
            nh.resolveName(name).c_str());
    return false;
  }
  if (!take_value(v, type, value))
  {
    fprintf(stderr, "%s error, parameter %s must be %s, but it is %s\n", ros::this_node::getName().c_str(),
            nh.resolveName(name).c_str(), want, describe(v).c_str());
    return false;
  }
  return true;
}
}  // namespace

void line_buffered_stdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }

bool init_node(int& argc, char** argv, const std::string& name)
{
  // Before ros::init: from its first moment the node's own handler takes the signal, on a thread
  // that makes no ROS call, so no request of the client library is cut short by it.
  if (!install_stop_run() || !take_stop_signals_on_own_thread())
  {
    return false;
  }
  // A file-size limit (RLIMIT_FSIZE) fails a write with EFBIG, which every writer reports like a
  // full disk, instead of killing the node.
  signal(SIGXFSZ, SIG_IGN);
  ros::init(argc, argv, name, ros::init_options::NoSigintHandler);
  return true;
}

ParamReader& ParamReader::get(const std::string& name, std::string* value, const std::string& def)
{
  *value = def;
  ok_ = read_param(nh_, name, XmlRpc::XmlRpcValue::TypeString, "a string", value) && ok_;
  return *this;
}

ParamReader& ParamReader::get(const std::string& name, int* value, int def)
{
  *value = def;
  ok_ = read_param(nh_, name, XmlRpc::XmlRpcValue::TypeInt, "an integer", value) && ok_;
  return *this;
}

ParamReader& ParamReader::get(const std::string& name, double* value, double def)
{
  *value = def;
  ok_ = read_param(nh_, name, XmlRpc::XmlRpcValue::TypeDouble, "a number", value) && ok_;
  return *this;
}

ParamReader& ParamReader::get(const std::string& name, bool* value, bool def)
{
  *value = def;
  ok_ = read_param(nh_, name, XmlRpc::XmlRpcValue::TypeBoolean, "true or false", value) && ok_;
  return *this;
}

ParamReader& ParamReader::get(const std::string& name, int* value, int def, int lo, int hi)
{
  return get_within(name, value, def, lo, hi, "an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
}

ParamReader& ParamReader::get_port(const std::string& name, int* value, int def)
{
  return get_within(name, value, def, 1, 65535, "a port number from 1 to 65535");
}

ParamReader& ParamReader::get_within(const std::string& name, int* value, int def, int lo, int hi,
                                     const std::string& expected)
{
  *value = def;
  if (!read_param(nh_, name, XmlRpc::XmlRpcValue::TypeInt, "an integer", value))
  {
    ok_ = false;  // said already; not said a second time for its range
  }
  else if (*value < lo || *value > hi)
  {
    refuse(name, expected, std::to_string(*value));
    *value = def;
  }
  return *this;
}

ParamReader& ParamReader::refuse(const std::string& name, const std::string& expected, const std::string& actual)
{
  ok_ = refuse_param(nh_, name, expected, actual);
  return *this;
}

bool refuse_param(const ros::NodeHandle& nh, const std::string& name, const std::string& expected,
                  const std::string& actual)
{
  fprintf(stderr, "%s error, parameter %s must be %s, but it is %s\n", ros::this_node::getName().c_str(),
          nh.resolveName(name).c_str(), expected.c_str(), actual.c_str());
  return false;
}

bool resolve_work_dir(const std::string& param, const char* home, std::string* dir)
{
  if (!param.empty() && param != "~" && param != "/xxx")
  {
    *dir = param;
    return true;
  }
  if (!home || !home[0])
  {
    return false;
  }
  *dir = home;
  return true;
}

bool work_dir_from_home(const std::string& param, std::string* dir)
{
  if (resolve_work_dir(param, getenv("HOME"), dir))
  {
    return true;
  }
  fprintf(stderr, "work_dir \"%s\" means the home directory, but HOME is not set: set HOME or give work_dir a path\n",
          param.c_str());
  return false;
}

namespace
{
// Still running: run_flag set and ROS not shut down.
bool running() { return read_run_flag() && ros::ok(); }

// The socket of one service call, closed on every way out.
struct Socket
{
  int fd = -1;
  ~Socket()
  {
    if (fd >= 0)
    {
      close(fd);
    }
  }
};

// Sends the n bytes at data. False when the connection fails.
bool send_all(int fd, const void* data, size_t n)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0)
  {
    const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
    {
      continue;
    }
    if (sent <= 0)
    {
      return false;
    }
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Receives exactly n bytes into data, waiting on the socket with wait_while_running, so that a
// stop (or a ROS shutdown) ends the wait at once. 1 when they came, 0 when the connection failed
// or closed, -1 at a stop.
int recv_all(int fd, void* data, size_t n)
{
  char* p = static_cast<char*>(data);
  while (n > 0)
  {
    if (!wait_while_running(fd, kStopCheckMs))
    {
      if (!running())
      {
        return -1;
      }
      continue;
    }
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR)
    {
      continue;
    }
    if (got <= 0)
    {
      return 0;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

// A little-endian length of the TCPROS exchange, as a number or as bytes.
uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
void put_le32(uint32_t v, uint8_t* b)
{
  for (int i = 0; i < 4; ++i)
  {
    b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Receives one length-prefixed block of at most kMaxAnswer bytes. As recv_all.
int recv_block(int fd, std::vector<uint8_t>* block)
{
  uint8_t len[4];
  const int got = recv_all(fd, len, sizeof(len));
  if (got <= 0)
  {
    return got;
  }
  if (le32(len) > kMaxAnswer)
  {
    return 0;
  }
  block->resize(le32(len));
  return block->empty() ? 1 : recv_all(fd, block->data(), block->size());
}

// Connects to the service's server that the master names for service. -1 when there is none or
// it cannot be reached.
int connect_to_service(const std::string& service)
{
  XmlRpc::XmlRpcValue args, response, uri;
  args[0] = ros::this_node::getName();
  args[1] = service;
  std::string host;
  uint32_t port = 0;
  if (!ros::master::execute("lookupService", args, response, uri, false) ||
      uri.getType() != XmlRpc::XmlRpcValue::TypeString || !ros::network::splitURI(uri, host, port))
  {
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
  {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
  {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0)
    {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// One call of the save-path service over a connection of its own, the service's TCPROS exchange
// done here rather than by the ROS client library, so that a stop ends the wait for the answer at
// once (the device manager may take the request and answer late, or never). The connection is
// closed on every way out.
save_path_result call_save_path(const std::string& service, common::data_save_path_ros_srv* srv)
{
  Socket s;
  s.fd = connect_to_service(service);
  if (s.fd < 0)
  {
    return running() ? SAVE_PATH_FAILED : SAVE_PATH_STOPPED;
  }
  ros::M_string fields;
  fields["callerid"] = ros::this_node::getName();
  fields["service"] = service;
  fields["md5sum"] = ros::service_traits::md5sum(*srv);
  fields["persistent"] = "0";
  boost::shared_array<uint8_t> header;
  uint32_t header_len = 0;
  ros::Header::write(fields, header, header_len);
  uint8_t len[4];
  put_le32(header_len, len);
  const ros::SerializedMessage request = ros::serialization::serializeMessage(srv->request);
  if (!send_all(s.fd, len, sizeof(len)) || !send_all(s.fd, header.get(), header_len))
  {
    return running() ? SAVE_PATH_FAILED : SAVE_PATH_STOPPED;
  }
  std::vector<uint8_t> block;
  int got = recv_block(s.fd, &block);
  if (got < 0)
  {
    return SAVE_PATH_STOPPED;
  }
  ros::Header answer_header;
  std::string error, refusal;
  if (got == 0 || !answer_header.parse(block.data(), static_cast<uint32_t>(block.size()), error) ||
      answer_header.getValue("error", refusal) ||
      !send_all(s.fd, request.buf.get(), request.num_bytes))  // the request carries its length
  {
    return running() ? SAVE_PATH_FAILED : SAVE_PATH_STOPPED;
  }
  uint8_t ok = 0;
  got = recv_all(s.fd, &ok, 1);
  if (got > 0)
  {
    got = recv_block(s.fd, &block);
  }
  if (got < 0)
  {
    return SAVE_PATH_STOPPED;
  }
  if (got == 0 || ok != 1)
  {
    return running() ? SAVE_PATH_FAILED : SAVE_PATH_STOPPED;
  }
  try
  {
    ros::serialization::IStream in(block.data(), static_cast<uint32_t>(block.size()));
    ros::serialization::deserialize(in, srv->response);
  }
  catch (const ros::Exception&)
  {
    return SAVE_PATH_FAILED;
  }
  return SAVE_PATH_OK;
}
}  // namespace

save_path_result get_save_path(const char* name, std::string* path)
{
  const std::string service = ros::names::resolve(SAVE_PATH_SERVICE);
  // Looked for again and again rather than waited for in one call, so that a stop ends the wait.
  bool said = false;
  while (!ros::service::exists(SAVE_PATH_SERVICE, !said))
  {
    said = true;
    if (!running())
    {
      return SAVE_PATH_STOPPED;
    }
    sleep_while_running(kServicePollMs);
  }
  if (!running())
  {
    return SAVE_PATH_STOPPED;
  }
  common::data_save_path_ros_srv srv;
  srv.request.name = name;
  const save_path_result r = call_save_path(service, &srv);
  if (r == SAVE_PATH_OK)
  {
    *path = srv.response.path;
  }
  return r;
}

int run_shell(const std::string& command, const std::function<bool()>& keep_waiting, int* wait_status)
{
  if (wait_status)
  {
    *wait_status = -1;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ})
  {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh", c[] = "-c";
  std::string text = command;
  char* argv[] = {sh, c, &text[0], nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
  {
    return err;
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0)
  {
    if (!keep_waiting())
    {
      kill(-pid, SIGTERM);
      waitpid(pid, &status, 0);
      return 0;
    }
    usleep(50000);
  }
  if (wait_status)
  {
    *wait_status = status;
  }
  return 0;
}

void* rosSpinThread(void* /*arg*/)
{
  ros::CallbackQueue* queue = ros::getGlobalCallbackQueue();
  while (read_run_flag() && ros::ok())
  {
    queue->callAvailable(ros::WallDuration(0.1));
  }
  return nullptr;
}

void spin_while_running()
{
  ros::CallbackQueue* queue = ros::getGlobalCallbackQueue();
  while (read_run_flag())
  {
    if (ros::ok())
    {
      queue->callAvailable(ros::WallDuration(0.1));
    }
    else
    {
      // Out of the graph: the queue is disabled and would not wait. Only the stop is left to wait for.
      wait_while_running(-1, 1000);
    }
  }
}
