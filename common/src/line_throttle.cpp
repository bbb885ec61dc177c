/*
 * Limits how often a repeated message is printed. LineThrottle lets one line through per interval
 * and counts the calls it holds back. ThrottledLine formats a line and appends that count to the
 * next printed one. At finish it reports any remaining count to its sink or to standard output.
 */
#include "common/line_throttle.h"

#include <cstdarg>
#include <cstdio>

bool LineThrottle::take(Clock::time_point now, long* held)
{
  // The first call always passes. With every_ of 1 s, calls at 0, 0.4 and 1.2 s print, hold one,
  // then print with held = 1.
  if (printed_any_ && now - last_printed_ < every_)
  {
    ++held_;
    return false;
  }
  if (held)
  {
    *held = held_;
  }
  held_ = 0;
  printed_any_ = true;
  last_printed_ = now;
  return true;
}

long LineThrottle::drain()
{
  const long n = held_;
  held_ = 0;
  return n;
}

ThrottledLine::ThrottledLine(std::string what, Sink sink, Now now, Clock::duration every)
    : what_(std::move(what)), sink_(std::move(sink)), now_(std::move(now)), throttle_(every)
{
}

void ThrottledLine::say(const char* fmt, ...)
{
  long held = 0;
  if (!throttle_.take(now_ ? now_() : Clock::now(), &held))
  {
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // A negative vsnprintf result gives an empty line; longer output is cut to 1023 characters.
  std::string line = n > 0 ? text : "";
  if (!line.empty() && line.back() == '\n')
  {
    line.pop_back();
  }
  if (held > 0)
  {
    line += " (" + std::to_string(held) + " more like it not printed)";
  }
  put(line + "\n");
}

void ThrottledLine::finish()
{
  const long held = throttle_.drain();
  if (held > 0)
  {
    put(what_ + ": " + std::to_string(held) + " more like it not printed\n");
  }
}

void ThrottledLine::put(const std::string& line)
{
  if (sink_)
  {
    sink_(line);
  }
  else
  {
    fputs(line.c_str(), stdout);
  }
}
