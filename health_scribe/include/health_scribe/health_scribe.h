// The status monitor node health_scribe: the device manager's status monitoring (status
// callback, report thread and spin thread of rigwarden/status_monitor.h) without its other
// duties. It makes no directory, serves nothing, writes no file and sends nothing to the board.
#ifndef HEALTH_SCRIBE_HEALTH_SCRIBE_H
#define HEALTH_SCRIBE_HEALTH_SCRIBE_H

// The handler of SIGINT and SIGTERM: clears run_flag without taking its lock (safe in a signal
// handler); the report thread and the spin thread then end at their next look at the flag.
void stop_run(int signo);

#endif  // HEALTH_SCRIBE_HEALTH_SCRIBE_H
