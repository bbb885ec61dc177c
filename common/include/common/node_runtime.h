// Node plumbing shared by every node program: reading the private parameters without ever
// falling back to a default for a value of the wrong type, the work_dir rule, the device
// manager's save-path call, a shell command that a stop ends, the ROS spin thread, and standard
// output set up for logs.
//
// The run flag and the stop handling are in common/run_flag.h, log names and the raw log in
// common/log_file.h, the status report threads in common/status_monitor.h.
#ifndef COMMON_NODE_RUNTIME_H
#define COMMON_NODE_RUNTIME_H

#include <ros/node_handle.h>

#include <functional>
#include <string>

// Makes standard output line-buffered, so console lines reach a log or pipe as they are printed.
// Every node program calls it first.
void line_buffered_stdout();

// The start of every node program that stops through run_flag, the first thing main does after
// line_buffered_stdout: installs the stop handling (install_stop_run) with the signals taken on a
// thread of their own (take_stop_signals_on_own_thread), then initialises ROS with the default
// node name and ros::init_options::NoSigintHandler, so the ROS client library never takes SIGINT.
// A signal at any moment from here on, in ros::init, while the node first reaches the master or
// reads its parameters, stops the node through run_flag and is kept until the node looks at the
// flag; it never cuts a request to the master short (a parameter read would give the default).
// False, with the reason on standard error, when that cannot be set up (the program then ends
// with status 1). SIGXFSZ is ignored: a file-size limit fails writes instead of ending the node.
bool init_node(int& argc, char** argv, const std::string& name);

// Reads a node's private parameters into its options. A parameter that is not set takes the
// default given; one that is set with another type is refused: one line on standard error,
//   "<node> error, parameter <name> must be <type>, but it is <type> (<value>)"
// the value is left at its default, and ok() is false from then on. The program then ends with a
// non-zero status instead of running with a value nobody gave (a board address "127" read as a
// number would otherwise become the built-in address). So it does when the master cannot be asked
// ("<node> error, parameter <name> could not be read from the ROS master"): a failed read never
// counts as "not set".
class ParamReader
{
 public:
  explicit ParamReader(const ros::NodeHandle& nh) : nh_(nh) {}

  ParamReader& get(const std::string& name, std::string* value, const std::string& def);
  ParamReader& get(const std::string& name, int* value, int def);
  // A whole number is taken for a double too ("_frame_rate:=10" reaches the master as an integer).
  ParamReader& get(const std::string& name, double* value, double def);
  ParamReader& get(const std::string& name, bool* value, bool def);

  // An integer from lo to hi (both included). A value outside is refused like one of another type,
  //   "<node> error, parameter <name> must be an integer from <lo> to <hi>, but it is <value>"
  // and the value is left at its default.
  ParamReader& get(const std::string& name, int* value, int def, int lo, int hi);
  // A port number, 1 to 65535 ("... must be a port number from 1 to 65535, but it is <value>"):
  // 0 would bind a random port and a larger or negative number would wrap onto another port.
  ParamReader& get_port(const std::string& name, int* value, int def);

  // Refuses parameter name for a reason the program found in the values read (refuse_param).
  ParamReader& refuse(const std::string& name, const std::string& expected, const std::string& actual);

  // No parameter so far was refused.
  bool ok() const { return ok_; }

 private:
  ParamReader& get_within(const std::string& name, int* value, int def, int lo, int hi, const std::string& expected);

  const ros::NodeHandle& nh_;
  bool ok_ = true;
};

// Says on standard error that parameter name of nh has a value the program cannot run with:
//   "<node> error, parameter <resolved name> must be <expected>, but it is <actual>"
// (the line of a value of the wrong type). Returns false.
bool refuse_param(const ros::NodeHandle& nh, const std::string& name, const std::string& expected,
                  const std::string& actual);

// The directory a work_dir parameter names: "", "~" and "/xxx" stand for the home directory (the
// value of HOME, unchanged), anything else for itself. False, with *dir left alone, when the home
// directory is needed and home is null or empty.
bool resolve_work_dir(const std::string& param, const char* home, std::string* dir);

// resolve_work_dir with the environment's HOME. When HOME is needed but unset or empty, prints
//   "work_dir "<param>" means the home directory, but HOME is not set: set HOME or give work_dir a path"
// on standard error and returns false: the program ends with status 1, having made nothing.
bool work_dir_from_home(const std::string& param, std::string* dir);

// Outcome of get_save_path.
enum save_path_result
{
  SAVE_PATH_OK,       // *path holds the run directory
  SAVE_PATH_FAILED,   // the service call failed
  SAVE_PATH_STOPPED,  // run_flag was cleared, or ROS shut down, while waiting
};

// The device manager's data-save-path service.
constexpr const char* SAVE_PATH_SERVICE = "/rigwarden/data_save_path_srv";

// Waits without a time limit for SAVE_PATH_SERVICE (as remapped; saying once through rosconsole
// that it is not there yet), then calls it once with name as the requester, over a connection of
// its own that is closed on every way out. A stop or a ROS shutdown ends the wait for the service
// and the wait for its answer at once (a device manager that took the request and answers late or
// never holds nobody): SAVE_PATH_STOPPED, never a failure.
save_path_result get_save_path(const char* name, std::string* path);

// Runs command through /bin/sh and waits for it, as system() would, except that the caller's stop
// signals are not set aside meanwhile (system() ignores SIGINT in the caller, so a stop that came
// while the command ran was lost). The command runs in a process group of its own with SIGINT,
// SIGTERM, SIGPIPE and SIGXFSZ at their defaults and no signal blocked, whatever the caller did with
// its own; keep_waiting() is asked every 50 ms while it runs, and once it turns false the group gets
// SIGTERM and is waited for. Returns 0 once the command has ended (or was ended), else the error
// number of the failed start (nothing ran). *wait_status (when given) gets the command's status as
// waitpid gives it once it ended by itself, -1 when it was ended or never ran.
int run_shell(const std::string& command, const std::function<bool()>& keep_waiting, int* wait_status = nullptr);

// The ROS spin thread: runs the node's callbacks (subscribers, services) as they come, waiting
// on the callback queue in between, until run_flag is cleared or ROS shuts down (noticed within
// 0.1 s). The argument is ignored; returns null.
void* rosSpinThread(void* arg);

// The other spin, for a node that ends only at its stop: runs the callbacks like rosSpinThread
// until run_flag is cleared, whatever becomes of ROS. After a ROS shutdown (rosnode kill, a second
// node of the same name) the node is out of the graph and no callback comes; it then only waits
// for the stop, asleep.
void spin_while_running();

#endif  // COMMON_NODE_RUNTIME_H
