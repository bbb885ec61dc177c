// Hands SIGINT and SIGTERM from the signal handler to a thread of the node.
//
// The handler only writes one byte (the signal number) to a pipe, which is safe inside a signal
// handler; a thread takes the requests from the pipe and carries out the stop action, which may
// lock, print and talk to the board.
#ifndef RIGWARDEN_STOP_REQUEST_H
#define RIGWARDEN_STOP_REQUEST_H

// Creates the pipe and installs the handler for SIGINT (replacing the ROS client library's) and
// SIGTERM. False, with the reason on standard error, when that fails.
bool install_stop_request_handler();

// Waits for the next request and returns its signal number; -1 when the pipe fails.
int wait_stop_request();

// True when a request is waiting.
bool stop_request_pending();

#endif  // RIGWARDEN_STOP_REQUEST_H
