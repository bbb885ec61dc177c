#include "common/time_util.h"

#include <sys/time.h>

#include <climits>
#include <cmath>

const epoch gpst0 = {1980, 1, 6, 0, 0, 0};

namespace
{
// Day of year of the first day of each month in a common year.
const int kMonthStartDoy[] = {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Truncation toward zero into an int; false when the value is not finite or does not fit
// (the plain conversion would be undefined then).
bool to_int(double v, int* out)
{
  if (!std::isfinite(v) || v <= static_cast<double>(INT_MIN) - 1.0 || v >= static_cast<double>(INT_MAX) + 1.0)
  {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}
}  // namespace

gnsstime_t epoch2time(const epoch ep)
{
  gnsstime_t t = {0, 0.0};
  int year, mon, day, hour, min, sec;
  if (!to_int(ep[0], &year) || !to_int(ep[1], &mon) || !to_int(ep[2], &day) || !to_int(ep[3], &hour) ||
      !to_int(ep[4], &min) || !to_int(std::floor(ep[5]), &sec))
  {
    return t;
  }
  if (year < 1970 || 2099 < year || mon < 1 || 12 < mon)
  {
    return t;
  }
  // Every fourth year is a leap year: exact for 1970-2099.
  long long days = (year - 1970) * 365LL + (year - 1969) / 4 + kMonthStartDoy[mon - 1] + day - 2 +
                   ((year % 4 == 0 && mon >= 3) ? 1 : 0);
  t.time = static_cast<time_t>(days * kDaySeconds + hour * 3600LL + min * 60LL + sec);
  t.frac = ep[5] - sec;
  return t;
}

double time2gpst(gnsstime_t t, int* week)
{
  gnsstime_t t0 = epoch2time(gpst0);
  long long s = static_cast<long long>(t.time - t0.time);
  int w = static_cast<int>(s / kGpsWeekSeconds);
  if (week)
  {
    *week = w;
  }
  return static_cast<double>(s - static_cast<long long>(w) * kGpsWeekSeconds) + t.frac;
}

int epoch2gpst(const double* ep, int* week, double* sow)
{
  if (!ep || !week || !sow)
  {
    return 0;
  }
  *sow = time2gpst(epoch2time(ep), week);
  return 1;
}

void timeget(double* ep)
{
  if (!ep)
  {
    return;
  }
  struct timeval tv;
  struct tm tm;
  if (gettimeofday(&tv, nullptr) != 0 || !gmtime_r(&tv.tv_sec, &tm))
  {
    return;
  }
  ep[0] = tm.tm_year + 1900;
  ep[1] = tm.tm_mon + 1;
  ep[2] = tm.tm_mday;
  ep[3] = tm.tm_hour;
  ep[4] = tm.tm_min;
  ep[5] = tm.tm_sec + tv.tv_usec * 1e-6;
}

double timeget_syssec()
{
  epoch ep = {0, 0, 0, 0, 0, 0};
  timeget(ep);
  gnsstime_t t = epoch2time(ep);
  return static_cast<double>(t.time) + t.frac;
}

double timeget_gpssec()
{
  epoch ep = {0, 0, 0, 0, 0, 0};
  timeget(ep);
  gnsstime_t t = epoch2time(ep);
  return static_cast<double>(t.time - kGpsOriginUnixSeconds) + t.frac;
}

double epoch2utcsec(const epoch ep)
{
  gnsstime_t t = epoch2time(ep);
  return static_cast<double>(t.time) + t.frac;
}
