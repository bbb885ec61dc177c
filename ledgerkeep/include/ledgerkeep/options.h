// The recorder's options: its private parameters, read once at the start.
#ifndef LEDGERKEEP_OPTIONS_H
#define LEDGERKEEP_OPTIONS_H

#include <ros/node_handle.h>

#include <string>

namespace ledgerkeep
{
struct options_t
{
  int align_time = 300;               // seconds waited after the board command, before asking for the run directory
  std::string boardctl = "boardctl";  // the board start command; " 2" is appended and the text run by the shell
  // Most bytes the received messages may hold in the recorder's queues (MiB); past it the oldest
  // images are dropped first. 2 GiB: about 7 s of four 1920x1200 rgb8 cameras at 10 Hz, enough to
  // ride out a pair change or a short disk stall, while an 8 GB computer keeps room for the other
  // nodes and the page cache that the bag writes go through.
  int queue_budget_mb = 2048;
};

// Reads the private parameters of nh into *opt. False, with the reason on standard error, when a
// parameter has the wrong type or queue_budget_mb is below 1: the program then ends with status 1.
bool read_options(const ros::NodeHandle& nh, options_t* opt);

// Prints the "name = value" lines of the options.
void print_options(const options_t& opt);
}  // namespace ledgerkeep

#endif  // LEDGERKEEP_OPTIONS_H
