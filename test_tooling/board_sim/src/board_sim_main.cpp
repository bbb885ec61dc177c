// board_sim: the synchronisation board on 127.0.0.1. See usage_text() for the options.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "board_sim/options.h"
#include "board_sim/simulator.h"

namespace
{
// Parses the command line, prints the usage and exits 2 on a bad option or 0 for --help, then runs
// one simulator until SIGINT, SIGTERM or the duration ends, and stops it. The signal handler only
// sets this flag, which the main loop polls every 20 ms.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

double now_s()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
}  // namespace

int main(int argc, char** argv)
{
  board_sim::program_options_t opts;
  std::string error;
  if (!board_sim::parse_options(argc, argv, &opts, &error))
  {
    std::fprintf(stderr, "board_sim: %s\n%s", error.c_str(), board_sim::usage_text().c_str());
    return 2;
  }
  if (opts.help)
  {
    std::fputs(board_sim::usage_text().c_str(), stdout);
    return 0;
  }

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  board_sim::Simulator sim(opts.config, stdout);
  if (!sim.start(&error))
  {
    std::fprintf(stderr, "board_sim: %s\n", error.c_str());
    return 1;
  }
  // The monotonic clock keeps a change of the wall clock from shortening or stretching the run; a
  // duration of 0 or less means run until a signal.
  const double end = now_s() + opts.duration_s;
  while (!g_stop.load() && (opts.duration_s <= 0 || now_s() < end))
  {
    usleep(20000);
  }
  // The reason is read from the flag, so a signal that arrives right as the duration ends is
  // reported as a signal.
  std::printf("board_sim: stopping (%s)\n", g_stop.load() ? "signal" : "duration over");
  sim.stop();
  return 0;
}
