#include "common/bag_close.h"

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
