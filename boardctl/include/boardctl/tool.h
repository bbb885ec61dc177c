// The board tool: carries out one board command chosen by an option number on its command line.
//
//   boardctl option [-ip ip] [-port port]
//
// Options 1 to 8 start or stop the board, its camera stream, its IMU stream or both streams
// through the board command functions (common/board_cmd.h); 0 prints the usage. "-ip" takes an address
// of at most 15 characters and "-port" a port of 1 to 65535; a value that begins with "-", an
// over-long address or a port out of range is passed over and the default applies. Single-
// threaded, no state between runs.
#ifndef BOARDCTL_TOOL_H
#define BOARDCTL_TOOL_H

// The board's built-in address and command port, used when "-ip" or "-port" gives none.
extern const char* const defalut_server_ip;
constexpr int kBoardctlDefaultPort = 4000;

// Reads a decimal integer from text the way a "%d" scan starts: leading blanks and a sign are
// accepted, anything after the digits is ignored. True with the number in *value (clamped to the
// range of long when it is larger); false when text holds no number there.
bool read_decimal(const char* text, long* value);

// Prints the usage to standard output, with the program name argv[0] and the built-in defaults.
void print_usage(int argc, char** argv);

// The whole tool: reads the command line, prints " path = <ip>:<port>" and carries out the
// option. Returns the exit status, 0 in every case.
int boardctl_main(int argc, char** argv);

#endif  // BOARDCTL_TOOL_H
