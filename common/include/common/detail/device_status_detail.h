// Internals of the device-status registry, shared by the registry and its report, and the hooks
// through which tests control the registry's clock and start it afresh.
//
// Node programs include common/device_status.h and common/device_status_report.h, never this file.
#ifndef COMMON_DETAIL_DEVICE_STATUS_DETAIL_H
#define COMMON_DETAIL_DEVICE_STATUS_DETAIL_H

namespace device_status_detail
{
// One registry entry as the report copies it.
struct Entry
{
  int status;               // stored status code
  double last_active_time;  // seconds since 1970 of the last report above 0; 0.0 when none yet
};

// Copies the first n entries of a device type (one entry for the single-entry kinds, the kind's
// slots for the indexed ones) into out under that kind's lock. Returns the number copied: at most
// the kind's entry count, 0 for an unknown type or n below 1.
int copy_entries(int type, Entry* out, int n);

// Whether device_status_init() has run; prints nothing.
bool inited();

// The clock of the registry and its report: timeget_syssec() and timeget() unless a test has set
// its own.
double clock_syssec();
void clock_epoch(double* ep);

// A replacement clock for tests. Both members set: the registry and the report read them instead
// of the computer's clock; both null: the computer's clock again. Set it while no other thread
// uses the registry.
struct Clock
{
  void (*timeget)(double* ep);  // fills a UTC calendar epoch, as timeget()
  double (*syssec)();           // seconds since 1970, as timeget_syssec()
};
void set_clock(Clock clock);

// Returns the registry to its state at program start: not ready, every status and time 0. Call it
// while no other thread uses the registry.
void reset();
}  // namespace device_status_detail

#endif  // COMMON_DETAIL_DEVICE_STATUS_DETAIL_H
