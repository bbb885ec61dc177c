/*
 * Opens a timestamped capture log, writes records to it, and reads a serial port in a loop that
 * hands each chunk of bytes to a callback. run_serial_capture opens the port and can insist that
 * it be a terminal, using not_a_terminal to say why not. It then runs an optional set-up step,
 * loops on run_flag through serial_capture_loop, and closes the port once the flag leaves 1.
 */
#include "common/serial_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/time_util.h"

void open_capture_log(capture_log_t* log, const char* dir, const char* node_name)
{
  // The current UTC time goes into ep0 before the log is opened, because the new file's name is
  // built from it.
  timeget(log->ep0);
  log->fp_log = open_new_log(log->logFileName, sizeof(log->logFileName), dir, node_name, log->ep0, ".log", "w");
  // A missing file with an empty name is reported as an overlong name; a missing file whose name
  // was set prints nothing here.
  if (!log->fp_log && !log->logFileName[0])
  {
    printf(" error, log file name too long (more than %d characters), no log is written, work_dir = %s\n",
           LOG_FILE_NAME_SIZE - 1, dir);
  }
}

bool write_capture_record(RecordWriter* writer, FILE* fp_log, const void* data, size_t len)
{
  // With no log file the writer is never called and the record counts as not written.
  return fp_log && writer->write(fp_log, data, len);
}

void serial_capture_loop(serial_t* port, const std::atomic<unsigned char>& flag, unsigned char* buff, char* msg,
                         const std::function<void(const unsigned char* data, int n)>& on_chunk)
{
  // A null port turns into descriptor -1 for the waits.
  const int fd = port ? port->dev : -1;
  while (flag.load() == 1)
  {
    if (!wait_while_running(fd, CAPTURE_IDLE_WAIT_MS, flag))
    {
      continue;
    }
    const int n = readserial(port, buff, SERIAL_READ_BUFFER_SIZE, msg);
    if (n <= 0)
    {
      // Ready without bytes: hung up or failing. Try again later instead of spinning.
      sleep_while_running(CAPTURE_IDLE_WAIT_MS, flag);
      continue;
    }
    // buff is overwritten by the next read, so on_chunk must use or copy the n bytes before it
    // returns.
    on_chunk(buff, n);
  }
}

// Returns null for a terminal, otherwise a fixed text naming the kind of file when fstat can tell
// it.
const char* not_a_terminal(int fd)
{
  if (isatty(fd))
  {
    return nullptr;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0)
  {
    return "not a terminal";
  }
  if (S_ISREG(st.st_mode))
  {
    return "not a terminal (a regular file)";
  }
  if (S_ISFIFO(st.st_mode))
  {
    return "not a terminal (a pipe)";
  }
  if (S_ISSOCK(st.st_mode))
  {
    return "not a terminal (a socket)";
  }
  return S_ISCHR(st.st_mode) ? "not a terminal (a character device of another kind)" : "not a terminal";
}

// Returns -1 when the port does not open, 1 when a terminal was required and the port is not one,
// and 0 after the loop ends; the port is closed on the last two paths.
int run_serial_capture(const std::string& serial_path, const std::function<void()>& before_loop,
                       const std::function<void(const unsigned char* data, int n)>& on_chunk, bool need_terminal)
{
  char msg[SERIAL_READ_BUFFER_SIZE] = "";
  unsigned char buff[SERIAL_READ_BUFFER_SIZE];
  serial_t* port = openserial(serial_path.c_str(), SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg);
  if (!port)
  {
    printf("open serial error, %s, msg = %s\n", serial_path.c_str(), msg);
    return -1;
  }
  if (need_terminal)
  {
    if (const char* why = not_a_terminal(port->dev))
    {
      printf("open serial error, %s, msg = %s\n", serial_path.c_str(), why);
      closeserial(port);
      return 1;
    }
  }
  // before_loop may be empty; when set, it runs after the checks and before the first read.
  if (before_loop)
  {
    before_loop();
  }
  serial_capture_loop(port, run_flag, buff, msg, on_chunk);
  closeserial(port);
  return 0;
}
