// The board serial text logger wireport: writes every chunk read from the board's serial line
// into a log below its work_dir, each chunk behind the computer's clock time in brackets.
#ifndef SYNC_BOARD_WIREPORT_H
#define SYNC_BOARD_WIREPORT_H

#include <cstdio>
#include <string>

// The log directory for the work_dir parameter: "", "~" and "/xxx" mean home (the value of
// HOME); any other value is used as it is. False, with *dir untouched, when home is needed and
// home is null or empty.
bool wireport_log_dir(const std::string& param, const char* home, std::string* dir);

// "[%.3lf] " with t (seconds since 1970) followed by the chunk's text: its bytes up to the first
// NUL, or all n bytes when it holds none. Nothing beyond data[n - 1] is read.
std::string format_wireport_chunk(double t, const unsigned char* data, int n);

// One chunk read from the port: written with the current clock time into the log (when open),
// which is flushed.
void handle_wireport_chunk(FILE* fp_log, const unsigned char* data, int n);

#endif  // SYNC_BOARD_WIREPORT_H
