// Clock readings, the UTC calendar epoch and GPS-time conversions.
//
// All functions are re-entrant: several threads of one process may read the clock at once.
// No leap seconds are applied anywhere: "GPS seconds" here are UTC seconds counted from the
// GPS origin 1980-01-06 00:00:00.
#ifndef COMMON_TIME_UTIL_H
#define COMMON_TIME_UTIL_H

#include <ctime>

// Calendar time as six doubles: year, month (1-12), day of month, hour, minute, second.
// The second carries the fraction (microsecond resolution when read from the clock).
// Print with "%04.0lf" for the year and "%02.0lf" for the other five values.
typedef double epoch[6];

// A moment as whole seconds and a fraction.
struct gnsstime_t
{
  time_t time;  // whole seconds since 1970-01-01 00:00:00 (signed 64-bit)
  double frac;  // fraction of a second, 0 <= frac < 1 for a non-negative epoch second
};

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

constexpr int kGpsWeekSeconds = 604800;            // seconds in a GPS week
constexpr long kGpsOriginUnixSeconds = 315964800;  // 1970-01-01 to 1980-01-06, whole days
constexpr int kDaySeconds = 86400;                 // seconds in a day

// The origin of GPS time, 1980-01-06 00:00:00.
extern const epoch gpst0;

// Calendar epoch to seconds since 1970. Years outside 1970-2099, months outside 1-12 and
// fields that are not finite or do not fit an int give { 0, 0.0 }.
gnsstime_t epoch2time(const epoch ep);

// Seconds of the GPS week of t; the week (truncated toward zero) goes through week when it is
// not null.
double time2gpst(gnsstime_t t, int* week);

// Calendar epoch to GPS week and seconds of week. 1 on success, 0 when any pointer is null
// (nothing is written then).
int epoch2gpst(const double* ep, int* week, double* sow);

// Fills ep with the current UTC calendar time; leaves it unchanged when ep is null or the clock
// cannot be read or converted.
void timeget(double* ep);

// Current UTC time in seconds since 1970-01-01 00:00:00 (0.0 when the clock cannot be read).
double timeget_syssec();

// timeget_syssec() minus 315964800: UTC seconds since the GPS origin, no leap seconds.
double timeget_gpssec();

// The epoch as seconds since 1970-01-01 00:00:00.
double epoch2utcsec(const epoch ep);

#endif  // COMMON_TIME_UTIL_H
