// The run flag of a node program and its stop handling: one per process, shared by every node.
//
// run_flag is 1 while the program runs and 0 once it must stop. The program's threads read it
// under run_flag_mutex_lock. It is atomic so that the SIGINT/SIGTERM handler may clear it with a
// plain store, without the lock that the interrupted thread may hold.
//
// Every clear (by the handler or by clear_run_flag) also wakes the waits below, so a sleep or a
// wait for data ends at once at a stop instead of at its time-out. The handler also records the
// signal for a node whose stop needs more than clearing the flag: such a node hands the requests
// to a thread of its own with start_stop_thread (the handler itself only does what is safe in a
// signal handler).
#ifndef COMMON_RUN_FLAG_H
#define COMMON_RUN_FLAG_H

#include <atomic>
#include <functional>
#include <mutex>

extern std::atomic<unsigned char> run_flag;
extern std::mutex run_flag_mutex_lock;

// Reads run_flag under run_flag_mutex_lock.
bool read_run_flag();

// Clears run_flag under run_flag_mutex_lock and wakes every wait (not from a signal handler: the
// handler is stop_run).
void clear_run_flag();

// The SIGINT and SIGTERM handler: clears run_flag by an atomic store, wakes every wait and records
// signo for the stop thread. Safe in a signal handler; callable from code too.
void stop_run(int signo);

// Installs stop_run for SIGINT (replacing the ROS client library's SIGINT handling, so a signal
// stops the node through run_flag, not through a ROS shutdown) and SIGTERM, after making the
// wake-up and request channels. run_flag is not set: a stop that came earlier is kept. False, with
// the reason on standard error, when that fails. Calling it again only installs the handler again.
bool install_stop_run();

// Makes SIGINT and SIGTERM arrive on a thread of the runtime's own: starts that thread (once; it
// only waits for the signals, and stop_run runs on it) and blocks both signals in the calling
// thread, hence in every thread started from it later, those of the ROS client library included.
// So a stop signal never cuts a call of the node short: a request to the ROS master (a parameter
// read would silently give the default), a receive, a connect. For a program's main thread,
// before ros::init (init_node of node_runtime.h does both); install_stop_run must have been
// called. False, with the reason on standard error, when the thread cannot be started.
bool take_stop_signals_on_own_thread();

// Sleeps timeout_ms, or less when flag is cleared. Returns true when flag is still set.
bool sleep_while_running(int timeout_ms, const std::atomic<unsigned char>& flag = run_flag);

// Waits until fd (ignored when below 0) is readable or hung up, flag is cleared or timeout_ms
// passed. 1 when fd is ready, 0 otherwise (the caller then looks at its flag). A wake-up while
// flag is still set (left from an earlier stop of another flag) does not end the wait.
int wait_while_running(int fd, int timeout_ms, const std::atomic<unsigned char>& flag = run_flag);

// Wakes every wait at once; the waits end when their flag is cleared. Safe in a signal handler.
// For a flag other than run_flag (tests): clear the flag, then call this.
void wake_waits();

// Runs action(signo) on a thread of its own for every SIGINT and SIGTERM taken by stop_run, in
// order, also for signals taken before the thread started. False, after
// " stop thread create error" on standard output, when the thread cannot be started.
bool start_stop_thread(const std::function<void(int signo)>& action);

// Ends the stop thread as the node leaves: waits until every signal taken so far has been carried
// out, then calls leave (where the node leaves the ROS graph, so that it leaves only after its stop
// actions) while the stop thread still carries out signals that come meanwhile, then ignores
// SIGINT and SIGTERM from here on, carries out what came before that and joins the thread.
void finish_stop_thread(const std::function<void()>& leave = nullptr);

#endif  // COMMON_RUN_FLAG_H
