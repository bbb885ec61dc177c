// Helpers shared by the stream library's tests.
#ifndef STREAM_TEST_UTIL_H
#define STREAM_TEST_UTIL_H

#include <dirent.h>

#include <chrono>
#include <thread>

namespace stream_test
{
// Number of descriptors this process has open (the listing's own included).
inline int openDescriptors()
{
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d))
  {
    ++n;
  }
  if (d)
  {
    closedir(d);
  }
  return n;
}

// Polls done every 10 ms until it holds or the generous deadline passes; its last value.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= end)
    {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace stream_test

#endif  // STREAM_TEST_UTIL_H
