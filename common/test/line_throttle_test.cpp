// The rate limit of repeated console lines: the decision on a table of times, and the lines it
// makes on a clock the test sets.
#include "common/line_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Clock = LineThrottle::Clock;
using std::chrono::milliseconds;

// Occurrences at the times given (ms after the start): which are printed, with what count of
// those held back before them, and what the end says.
TEST(LineThrottle, FirstAtOnceThenAtMostOneASecondWithTheCountHeldBack)
{
  struct Case
  {
    const char* what;
    std::vector<int> at_ms;
    std::vector<long> printed;  // per occurrence: -1 held back, else the count said with it
    long at_end;
  } cases[] = {
      {"one", {0}, {0}, 0},
      {"a burst", {0, 1, 2, 999}, {0, -1, -1, -1}, 3},
      {"a second later", {0, 1000}, {0, 0}, 0},
      {"a flood over two seconds", {0, 10, 500, 1000, 1001, 1999, 2000, 2001}, {0, -1, -1, 2, -1, -1, 2, -1}, 1},
      // One second after the last printed line, not after the last occurrence.
      {"a steady stream", {0, 600, 1200, 1800, 2400}, {0, -1, 1, -1, 1}, 0},
      {"the same moment", {5, 5, 5}, {0, -1, -1}, 2},
  };
  const Clock::time_point t0{};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    LineThrottle t(milliseconds(1000));
    for (size_t i = 0; i < c.at_ms.size(); i++)
    {
      long held = -7;
      const bool printed = t.take(t0 + milliseconds(c.at_ms[i]), &held);
      EXPECT_EQ(printed ? held : -1, c.printed[i]) << "occurrence " << i;
    }
    EXPECT_EQ(t.drain(), c.at_end);
    EXPECT_EQ(t.drain(), 0);  // said once
  }
}

TEST(ThrottledLine, KeepsTheFirstLineAsItIsAndCountsTheRest)
{
  std::string out;
  Clock::time_point now{};
  ThrottledLine line(
      " decode failed", [&](const std::string& l) { out += l; }, [&] { return now; });
  line.say(" decode failed\n");
  line.say(" decode failed, %d\n", 2);  // held back: not formatted
  line.say(" decode failed, %d\n", 3);
  now += milliseconds(1000);
  line.say(" decode failed, len = %d", 4);  // without a line feed of its own
  now += milliseconds(10);
  line.say(" decode failed\n");
  line.finish();
  line.finish();
  EXPECT_EQ(out,
            " decode failed\n"
            " decode failed, len = 4 (2 more like it not printed)\n"
            " decode failed: 1 more like it not printed\n");
}
}  // namespace
