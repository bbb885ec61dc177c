#include "common/log_file.h"

int log_file_name(char* buf, size_t size, const char* dir, const char* prefix, const epoch ep, const char* ext)
{
  if (!buf || size == 0)
  {
    return 0;
  }
  if (!dir || !prefix)
  {
    buf[0] = '\0';
    return 0;
  }
  const int n = snprintf(buf, size, "%s/%s_%04.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf_%02.0lf%s", dir, prefix, ep[0],
                         ep[1], ep[2], ep[3], ep[4], ep[5], ext ? ext : "");
  if (n < 0 || static_cast<size_t>(n) >= size)
  {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

RawLog::RawLog(const char* prefix, const char* ext, const char* mode, Reporter reporter)
    : prefix_(prefix), ext_(ext), mode_(mode), reporter_(std::move(reporter))
{
}

RawLog::~RawLog()
{
  if (fp_)
  {
    fclose(fp_);
  }
}

bool RawLog::open(const std::string& dir, const epoch ep)
{
  if (fp_)
  {
    return true;
  }
  char name[LOG_FILE_NAME_SIZE];
  if (!log_file_name(name, sizeof(name), dir.c_str(), prefix_, ep, ext_))
  {
    if (!said_too_long_ && reporter_)
    {
      reporter_(NAME_TOO_LONG, dir);
    }
    said_too_long_ = true;
    return false;
  }
  if (reporter_)
  {
    reporter_(OPENING, name);
  }
  fp_ = fopen(name, mode_);
  if (!fp_)
  {
    if (!said_open_failed_ && reporter_)
    {
      reporter_(OPEN_FAILED, name);
    }
    said_open_failed_ = true;
    return false;
  }
  return true;
}

bool RawLog::write(const std::string& dir, const epoch ep, const void* data, size_t len)
{
  if (!open(dir, ep))
  {
    return false;
  }
  append(data, len);
  return true;
}

void RawLog::append(const void* data, size_t len)
{
  if (fp_)
  {
    fwrite(data, 1, len, fp_);
    fflush(fp_);
  }
}
