// The serial capture shared by the GPS serial logger (fixport) and the board serial text logger
// (wireport): the log record and its name, the stop handler of the program's run flag
// (common/run_flag.h), a wait for data that a stop request interrupts, and the read loop. No ROS
// calls and none of either program's globals.
#ifndef FIXPORT_SERIAL_CAPTURE_H
#define FIXPORT_SERIAL_CAPTURE_H

#include <common/run_flag.h>
#include <stream/serial.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

constexpr int SERIAL_READ_BUFFER_SIZE = 4096;  // bytes of the message buffer and of the read buffer
constexpr int LOG_FILE_NAME_SIZE = 256;        // characters of a log path, its terminating NUL included
constexpr int CAPTURE_IDLE_WAIT_MS = 250;      // longest wait for data before run_flag is looked at again

// Writes "<dir>/<node_name>_YYYY_MM_DD_hh_mm_ss.log" into out (LOG_FILE_NAME_SIZE characters),
// from the calendar epoch ep (year, month, day, hour, minute, second; the second printed to the
// nearest whole number, so 60 may appear). node_name is the node's full name, which begins with
// "/", so the path holds a doubled slash. Returns 1; 0 with out empty when the path does not fit.
int make_log_file_name(char* out, const char* dir, const char* node_name, const double* ep);

// A program's log.
struct capture_log_t
{
  double ep0[6];                         // UTC calendar time of the start: year, month, day, hour, minute, second
  char logFileName[LOG_FILE_NAME_SIZE];  // the log file's path; empty when it did not fit
  FILE* fp_log;                          // the open log; null when there is none
};

// Reads the clock into log->ep0, makes log->logFileName from dir and node_name and opens it for
// writing ("w"). A name that does not fit prints a line saying so and opens nothing; a file that
// cannot be opened prints nothing. log->fp_log is null in both cases: the program then runs
// without a log. The log is never closed by the program.
void open_capture_log(capture_log_t* log, const char* dir, const char* node_name);

// The handler of SIGINT and SIGTERM: clears run_flag with a plain store (no lock) and wakes the
// wait. Safe in a signal handler.
void stop_run(int signo);

// Sets run_flag to 1, makes the wake-up channel and installs stop_run for SIGINT and SIGTERM, which
// replaces the ROS client library's SIGINT handling: a signal ends the program through run_flag.
void install_stop_run();

// Sets up the wake-up channel that capture_wake writes and capture_wait watches (done by
// install_stop_run). False when it cannot be made: the waits then notice a stop only at their
// time-out.
bool capture_wake_init();

// Ends the current or next capture_wait at once. Safe in a signal handler.
void capture_wake();

// Waits until fd (ignored when below 0) is readable or hung up, capture_wake was called or
// timeout_ms passed. 1 when fd is ready, 0 otherwise. A wake-up is consumed: the caller looks
// at its run flag after a 0.
int capture_wait(int fd, int timeout_ms);

// Sleeps timeout_ms, or less when flag is cleared (a capture_wake ends the sleep at once).
void capture_sleep(const std::atomic<unsigned char>& flag, int timeout_ms);

// Reads the port until flag (1 = run) is cleared, handing every chunk (1 to SERIAL_READ_BUFFER_SIZE
// bytes in buff, which holds SERIAL_READ_BUFFER_SIZE bytes) to on_chunk as soon as it arrived.
// Sleeps while the line is quiet; a port that stays readable without delivering bytes (a device
// that went away) is tried again every CAPTURE_IDLE_WAIT_MS. Ends at once on capture_wake.
void serial_capture_loop(serial_t* port, const std::atomic<unsigned char>& flag, unsigned char* buff, char* msg,
                         const std::function<void(const unsigned char* data, int n)>& on_chunk);

// Opens the port of serial_path for reading and writing. When that fails, prints
// "open serial error, <serial_path>, msg = <reason>" and returns -1. Otherwise calls before_loop
// (when set), reads the port with serial_capture_loop until run_flag is cleared, closes the port
// and returns 0.
int run_serial_capture(const std::string& serial_path, const std::function<void()>& before_loop,
                       const std::function<void(const unsigned char* data, int n)>& on_chunk);

#endif  // FIXPORT_SERIAL_CAPTURE_H
