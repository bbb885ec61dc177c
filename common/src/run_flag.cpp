#include "common/run_flag.h"

std::atomic<unsigned char> run_flag{1};
std::mutex run_flag_mutex_lock;

bool read_run_flag()
{
  std::lock_guard<std::mutex> guard(run_flag_mutex_lock);
  return run_flag.load() == 1;
}

void clear_run_flag()
{
  std::lock_guard<std::mutex> guard(run_flag_mutex_lock);
  run_flag.store(0);
}
