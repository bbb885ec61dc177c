// The board tool: carries out one board command chosen by an option number on its command line.
//
//   boardctl option [-ip ip] [-port port]
//
// Options 1 to 8 start or stop the board, its camera stream, its IMU stream or both streams
// through the board command functions (common/board_cmd.h); 0 prints the usage. "-ip" takes an
// address of at most 15 characters and "-port" a port of 1 to 65535. A single "2" as the last
// argument is passed over: the recorder appends it to its board command ("<command> 2"), which
// names the option first. Single-threaded, no state between runs.
//
// Exit status: 0 when the option was carried out (or the usage asked for with 0); 1 when the
// board did not answer every command of the option; 2 when the command line is refused (nothing
// is sent then).
#ifndef BOARDCTL_TOOL_H
#define BOARDCTL_TOOL_H

// The board's built-in address and command port, used when "-ip" or "-port" gives none.
extern const char* const defalut_server_ip;
constexpr int kBoardctlDefaultPort = 4000;

constexpr int kBoardctlExitFailed = 1;   // the board did not answer every command
constexpr int kBoardctlExitRefused = 2;  // the command line was refused; nothing sent

// Reads a decimal integer from text the way a "%d" scan starts: leading blanks and a sign are
// accepted, anything after the digits is ignored. True with the number in *value (clamped to the
// range of long when it is larger); false when text holds no number there.
bool read_decimal(const char* text, long* value);

// Reads a port number: the whole of text is decimal digits with a value of 1 to 65535. True with
// the port in *port; false otherwise (*port untouched).
bool read_port(const char* text, int* port);

// Prints the usage to standard output, with the program name argv[0] and the built-in defaults.
void print_usage(int argc, char** argv);

// The whole tool: reads the command line, prints " path = <ip>:<port>" and carries out the
// option. A refused command line prints one line on standard error saying which argument is
// wrong and what is expected, then the usage. Returns the exit status (see above).
int boardctl_main(int argc, char** argv);

#endif  // BOARDCTL_TOOL_H
