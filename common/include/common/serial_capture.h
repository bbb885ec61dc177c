// The serial capture shared by the GPS serial logger (fixport) and the board serial text logger
// (wireport): the program's log with its name, and the read loop that a stop ends at once. No
// ROS calls and none of either program's state.
#ifndef COMMON_SERIAL_CAPTURE_H
#define COMMON_SERIAL_CAPTURE_H

#include <stream/serial.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "common/log_file.h"
#include "common/run_flag.h"

constexpr int SERIAL_READ_BUFFER_SIZE = 4096;  // bytes of the message buffer and of the read buffer
constexpr int CAPTURE_IDLE_WAIT_MS = 250;      // longest wait for data before the run flag is looked at again

// A program's log.
struct capture_log_t
{
  double ep0[6];                         // UTC calendar time of the start: year, month, day, hour, minute, second
  char logFileName[LOG_FILE_NAME_SIZE];  // the log file's path; empty when it did not fit
  FILE* fp_log;                          // the open log; null when there is none
};

// Reads the clock into log->ep0, makes log->logFileName "<dir>/<node_name>_YYYY_MM_DD_hh_mm_ss.log"
// (node_name is the node's full name, which begins with "/", so the path holds a doubled slash)
// and creates it for writing, never over an existing file: when another log of the run holds that
// name, the name with a counter "_2", "_3", ... (open_new_log); logFileName is the name taken.
// A name that does not fit prints
// " error, log file name too long (more than 255 characters), no log is written, work_dir = <dir>"
// and opens nothing; a file that cannot be opened prints nothing. log->fp_log is null in both
// cases: the program then runs without a log. The log is never closed by the program.
void open_capture_log(capture_log_t* log, const char* dir, const char* node_name);

// Writes one chunk into the log fp_log (when there is one) as a whole record through writer, which
// reports a failing log and the chunks lost. True when it was written.
bool write_capture_record(RecordWriter* writer, FILE* fp_log, const void* data, size_t len);

// Reads the port until flag (1 = run) is cleared, handing every chunk (1 to SERIAL_READ_BUFFER_SIZE
// bytes in buff, which holds SERIAL_READ_BUFFER_SIZE bytes) to on_chunk as soon as it arrived.
// Sleeps while the line is quiet; a port that stays readable without delivering bytes (a device
// that went away) is tried again every CAPTURE_IDLE_WAIT_MS. Ends at once when flag is cleared
// and the waits are woken (wake_waits; a stop does both).
void serial_capture_loop(serial_t* port, const std::atomic<unsigned char>& flag, unsigned char* buff, char* msg,
                         const std::function<void(const unsigned char* data, int n)>& on_chunk);

// Why the open descriptor fd is no serial port: "not a terminal (a regular file)", "... (a pipe)",
// "... (a socket)", "... (a character device of another kind)" (/dev/null), "not a terminal";
// null when it is a terminal.
const char* not_a_terminal(int fd);

// Opens the port of serial_path for reading and writing. When that fails, prints
// "open serial error, <serial_path>, msg = <reason>" and returns -1. With need_terminal, a device
// that is no terminal (a regular file, /dev/null: reads that never end or never come) is closed
// again after "open serial error, <serial_path>, msg = <not_a_terminal's text>", returning 1.
// Otherwise calls before_loop (when set), reads the port with serial_capture_loop until run_flag
// is cleared, closes the port and returns 0.
int run_serial_capture(const std::string& serial_path, const std::function<void()>& before_loop,
                       const std::function<void(const unsigned char* data, int n)>& on_chunk,
                       bool need_terminal = false);

#endif  // COMMON_SERIAL_CAPTURE_H
