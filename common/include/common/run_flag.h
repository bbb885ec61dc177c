// The run flag of a node program: 1 while it runs, 0 once it must stop.
//
// The program's threads read it under run_flag_mutex_lock. It is atomic so that a SIGINT/SIGTERM
// handler may clear it with a plain store, without the lock that the interrupted thread may hold.
#ifndef COMMON_RUN_FLAG_H
#define COMMON_RUN_FLAG_H

#include <atomic>
#include <mutex>

extern std::atomic<unsigned char> run_flag;
extern std::mutex run_flag_mutex_lock;

// Reads run_flag under run_flag_mutex_lock.
bool read_run_flag();

// Clears run_flag under run_flag_mutex_lock (not from a signal handler: store 0 there).
void clear_run_flag();

#endif  // COMMON_RUN_FLAG_H
