// The board stop exchange of the device manager.
#ifndef RIGWARDEN_STOP_MCS_H
#define RIGWARDEN_STOP_MCS_H

#include <string>

namespace rigwarden
{
// Sends MCS_STOP to mcs_ip:boardctl_port on a new connection and waits for one reply (bounded by
// the TCP client's time limits). Prints " stop mcs successfully" and returns 1 when the board
// answered; otherwise prints the failing step's line (as "stop_all") and returns 0. An address
// too long for the command path prints
//   " stop_all tcp client open failed, path = <cut path>, msg = board address too long (...)"
// and connects nowhere. Never retries.
int stop_mcs(const std::string& mcs_ip, int boardctl_port);
}  // namespace rigwarden

#endif  // RIGWARDEN_STOP_MCS_H
