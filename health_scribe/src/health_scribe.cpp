#include "health_scribe/health_scribe.h"

#include <rigwarden/status_monitor.h>

static_assert(std::atomic<unsigned char>::is_always_lock_free, "run_flag must be safe to clear in a signal handler");

// Defines the stop handler; the assertion requires run_flag's store to be lock-free.
void stop_run(int /*signo*/) { run_flag.store(0); }
