// Log files of the node programs: their names from the clock, and the raw log that opens with
// the first datagram it is given.
#ifndef COMMON_LOG_FILE_H
#define COMMON_LOG_FILE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "common/time_util.h"

constexpr int LOG_FILE_NAME_SIZE = 256;  // characters of a log path, its terminating NUL included

// "<dir>/<prefix>_YYYY_MM_DD_hh_mm_ss<ext>" from the UTC calendar time ep ("%04.0lf" for the
// year, "%02.0lf" for the others: a second of 59.5 or more prints as 60) into buf, a buffer of
// size characters. 1 when it fits; 0 otherwise, or when dir or prefix is null, with buf empty.
int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext);

// A log that is opened with the first record written to it and stays open until the program
// ends. Its name is log_file_name of the folder, the prefix, the clock reading and the extension
// that write is given. A log that cannot be named or opened is tried again with the next record;
// what happens is told to the program's reporter, which prints the program's own lines.
class RawLog
{
 public:
  enum Event
  {
    NAME_TOO_LONG,  // the name does not fit LOG_FILE_NAME_SIZE; told once; text is the folder
    OPENING,        // an open is tried; told before every attempt; text is the name
    OPEN_FAILED,    // the open failed; told once; text is the name
  };
  using Reporter = std::function<void(Event event, const std::string& text)>;

  // mode is the fopen mode ("wb" for datagrams, "w" for text).
  RawLog(const char* prefix, const char* ext, const char* mode, Reporter reporter = nullptr);
  ~RawLog();
  RawLog(const RawLog&) = delete;
  RawLog& operator=(const RawLog&) = delete;

  // Opens the log when it is not open yet (named from dir and ep). True when it is open.
  bool open(const std::string& dir, const epoch ep);

  // Opens the log when needed, then writes the len bytes of data and flushes them. True when the
  // log is open.
  bool write(const std::string& dir, const epoch ep, const void* data, size_t len);

  // Writes the len bytes of data and flushes them when the log is open; does nothing otherwise.
  void append(const void* data, size_t len);

  FILE* fp() const { return fp_; }

 private:
  const char* prefix_;
  const char* ext_;
  const char* mode_;
  Reporter reporter_;
  FILE* fp_ = nullptr;
  bool said_too_long_ = false;
  bool said_open_failed_ = false;
};

#endif  // COMMON_LOG_FILE_H
