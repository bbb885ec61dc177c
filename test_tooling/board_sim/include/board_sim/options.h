// Command line of the board_sim program.
#ifndef BOARD_SIM_OPTIONS_H
#define BOARD_SIM_OPTIONS_H

#include <string>

#include "board_sim/simulator.h"

namespace board_sim
{
struct program_options_t
{
  sim_config_t config;    // what the simulator does
  double duration_s = 0;  // run for this long, then stop; 0: until SIGINT or SIGTERM
  bool help = false;      // --help was given: print the usage and do nothing else
};

// Reads argv[1..argc-1]. True when every option was understood and its value is valid (the
// configuration also passes Simulator::validate); otherwise false with the reason in *error.
bool parse_options(int argc, const char* const* argv, program_options_t* out, std::string* error);

// The usage text: every option, its value and its default.
std::string usage_text();

}  // namespace board_sim

#endif  // BOARD_SIM_OPTIONS_H
