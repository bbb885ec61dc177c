#include "common/bag_close.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <exception>
#include <vector>

bool close_bag(rosbag::Bag* bag, std::string* why)
{
  if (!bag->isOpen())
  {
    return true;
  }
  try
  {
    bag->close();
    return true;
  }
  catch (const std::exception& e)
  {
    *why = e.what();
  }
  // The broken bag goes to one that is never destroyed, in exchange for a bag on /dev/null, which
  // closes without fault: the library cannot swap with a bag that was never opened.
  try
  {
    static auto* set_aside = new std::vector<rosbag::Bag*>();  // never destroyed, like its bags
    auto* broken = new rosbag::Bag();
    set_aside->push_back(broken);
    broken->open("/dev/null", rosbag::bagmode::Write);
    broken->swap(*bag);
    bag->close();
  }
  catch (const std::exception& e)
  {
    *why += std::string("; the bag object stays unusable: ") + e.what();
  }
  return false;
}

bool bag_has_room(const std::string& dir, uint64_t bag_size, uint64_t free_needed, uint64_t grow_by)
{
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize) < free_needed)
  {
    return false;
  }
  struct rlimit lim;
  return getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
         bag_size + grow_by <= static_cast<uint64_t>(lim.rlim_cur);
}
