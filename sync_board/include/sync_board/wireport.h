// The board serial text logger wireport: writes every chunk read from the board's serial line
// into a log below its work_dir, each chunk behind the computer's clock time in brackets.
#ifndef SYNC_BOARD_WIREPORT_H
#define SYNC_BOARD_WIREPORT_H

#include <common/serial_capture.h>
#include <ros/node_handle.h>

#include <cstdio>
#include <string>

namespace wireport
{
// The program's parameters.
struct options_t
{
  std::string work_dir;     // the log's folder ("", "~", "/xxx": the home directory)
  std::string serial_path;  // the board's serial port ("<device>[:<bit rate>]")
};

// Reads the private parameters work_dir ("/xxx") and serial_path (""). False when one was refused
// for its type (the line is on standard error): the program then ends with 1.
bool read_options(const ros::NodeHandle& nh, options_t* opts);

// Prints the two lines "work_dir     = ..." (the parameter as given) and "serial_path  = ...".
void print_options(const options_t& opts);

// Creates the log in dir (open_capture_log). The log is the program's whole output, so a folder
// that cannot hold it (missing, not a folder, not writable) is refused: the line
//   "<node> error, work_dir "<dir>" cannot hold the log: <error text>"
// on standard error (the error text of the failed open, strerror), and false: the program ends
// with 1 before the port is opened. A log name too long for LOG_FILE_NAME_SIZE is not refused: the
// line of open_capture_log, and the program runs on without a log.
bool open_wireport_log(capture_log_t* log, const std::string& dir);

// "[%.3lf] " with t (seconds since 1970) followed by the chunk's text: its bytes up to the first
// NUL, or all n bytes when it holds none. Nothing beyond data[n - 1] is read.
std::string format_wireport_chunk(double t, const unsigned char* data, int n);

// One chunk read from the port: written with the current clock time into the log (when open) as
// one whole record (a failing log is reported and the chunks lost counted; see RecordWriter).
void handle_wireport_chunk(FILE* fp_log, const unsigned char* data, int n);
}  // namespace wireport

#endif  // SYNC_BOARD_WIREPORT_H
