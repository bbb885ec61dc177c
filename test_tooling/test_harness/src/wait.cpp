/*
 * Polls a condition every 10 ms until it holds or a steady-clock deadline passes; wait_for_text
 * builds on wait_for by rereading a file on each poll.
 */
#include "test_harness/wait.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace common_testing
{
bool wait_for(const std::function<bool()>& done, double timeout_s)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(timeout_s));
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= end)
    {
      // One last check after the deadline, so a condition that became true during the final sleep
      // still counts.
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for_text(const std::string& path, const std::string& text, double timeout_s,
                   const std::function<bool()>& running)
{
  bool found = false;
  wait_for(
      [&]
      {
        // An empty running means always alive; a dead process ends the wait early, while found
        // still reports only the text, and a missing file reads as empty.
        const bool alive = !running || running();
        std::ifstream in(path, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        found = os.str().find(text) != std::string::npos;
        return found || !alive;
      },
      timeout_s);
  return found;
}

}  // namespace common_testing
