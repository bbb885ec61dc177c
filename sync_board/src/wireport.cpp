#include "sync_board/wireport.h"

#include <common/time_util.h>

#include <cstring>

bool wireport_log_dir(const std::string& param, const char* home, std::string* dir)
{
  if (param != "" && param != "~" && param != "/xxx")
  {
    *dir = param;
    return true;
  }
  if (!home || !*home)
  {
    return false;
  }
  *dir = home;
  return true;
}

std::string format_wireport_chunk(double t, const unsigned char* data, int n)
{
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "[%.3lf] ", t);
  const size_t len = n > 0 ? strnlen(reinterpret_cast<const char*>(data), static_cast<size_t>(n)) : 0;
  return std::string(prefix) + std::string(reinterpret_cast<const char*>(data), len);
}

void handle_wireport_chunk(FILE* fp_log, const unsigned char* data, int n)
{
  if (!fp_log)
  {
    return;
  }
  const std::string text = format_wireport_chunk(timeget_syssec(), data, n);
  fwrite(text.data(), 1, text.size(), fp_log);
  fflush(fp_log);
}
