// Console lines that a flood of bad input would repeat without end (a listener sent thousands of
// bad datagrams a second), held to one line a second per kind with a count of what was held back.
#ifndef COMMON_LINE_THROTTLE_H
#define COMMON_LINE_THROTTLE_H

#include <chrono>
#include <functional>
#include <string>

// The decision alone, on times it is given (no clock, no output): the first occurrence of a kind
// is printed at once; after a printed line, the occurrences within `every` of it are held back
// and counted; the first one at `every` or later is printed again, with the count of those held
// back since the line before.
class LineThrottle
{
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineThrottle(Clock::duration every = std::chrono::seconds(1)) : every_(every) {}

  // One occurrence at now. True when its line is to be printed; *held (when not null) then gets
  // the number of occurrences held back since the last printed line, and that count starts again
  // at 0. False when it is held back (counted).
  bool take(Clock::time_point now, long* held);

  // The occurrences held back since the last printed line (the node's end says them); the count
  // starts again at 0.
  long drain();

 private:
  Clock::duration every_;
  bool printed_any_ = false;
  Clock::time_point last_printed_{};
  long held_ = 0;
};

// The lines of one kind through a LineThrottle. A printed line is the occurrence's own text; when
// occurrences were held back before it, " (N more like it not printed)" goes before its line
// feed. finish() prints "<what>: N more like it not printed" for those held back after the last
// printed line. Not thread-safe: one thread at a time (a listener's receive thread, then its end
// after the join).
class ThrottledLine
{
 public:
  using Clock = LineThrottle::Clock;
  using Sink = std::function<void(const std::string& line)>;  // standard output when not set
  using Now = std::function<Clock::time_point()>;             // Clock::now when not set

  // what names the kind in the end line (usually the fixed start of its lines).
  explicit ThrottledLine(std::string what, Sink sink = nullptr, Now now = nullptr,
                         Clock::duration every = std::chrono::seconds(1));

  // An occurrence: the printf-formatted line (a line feed at its end is optional) when it is
  // printed; nothing is formatted for one held back.
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The end: the count of the occurrences held back since the last printed line, when there are.
  void finish();

 private:
  void put(const std::string& line);
  std::string what_;
  Sink sink_;
  Now now_;
  LineThrottle throttle_;
};

#endif  // COMMON_LINE_THROTTLE_H
