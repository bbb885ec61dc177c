// The board stop exchange of the device manager.
#ifndef RIGWARDEN_STOP_MCS_H
#define RIGWARDEN_STOP_MCS_H

#include <string>

// The board's address and TCP command port.
extern std::string mcs_ip;
extern int boardctl_port;

// Sends MCS_STOP to mcs_ip:boardctl_port on a new connection and waits for one reply (bounded by
// the TCP client's time limits). Prints " stop mcs successfully" and returns 1 when the board
// answered; otherwise prints the failing step's line and returns 0. Never retries.
int stop_mcs();

#endif  // RIGWARDEN_STOP_MCS_H
