#include "common/node_runtime.h"

#include <common/data_save_path_ros_srv.h>
#include <ros/callback_queue.h>
#include <ros/master.h>
#include <ros/ros.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/run_flag.h"

namespace
{
constexpr int kServicePollMs = 50;  // how often the wait for the save-path service looks for it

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

save_path_result get_save_path(const char* name, std::string* path)
{
  // Looked for again and again rather than waited for in one call, so that a stop ends the wait.
  bool said = false;
  while (!ros::service::exists(SAVE_PATH_SERVICE, !said))
  {
    said = true;
    if (!read_run_flag() || !ros::ok())
    {
      return SAVE_PATH_STOPPED;
    }
    sleep_while_running(kServicePollMs);
  }
  if (!read_run_flag())
  {
    return SAVE_PATH_STOPPED;
  }
  common::data_save_path_ros_srv srv;
  srv.request.name = name;
  if (!ros::service::call(SAVE_PATH_SERVICE, srv))
  {
    return read_run_flag() && ros::ok() ? SAVE_PATH_FAILED : SAVE_PATH_STOPPED;
  }
  *path = srv.response.path;
  return SAVE_PATH_OK;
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
