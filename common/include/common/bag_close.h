// Closing a rosbag that is being written, also when the close itself fails.
#ifndef COMMON_BAG_CLOSE_H
#define COMMON_BAG_CLOSE_H

#include <rosbag/bag.h>

#include <cstdint>
#include <string>

// Closes bag (nothing to do when it is not open). When the close fails (the bag's index cannot be
// written: a full disk, a file-size limit) the broken bag is set aside, still open, until the
// process ends -- its destructor would try the close again and throw -- and *bag is left closed
// and ready for the next open. False then, with the reason in *why (the bag needs
// "rosbag reindex"). The name of the bag is no longer in *bag then: take it before.
bool close_bag(rosbag::Bag* bag, std::string* why);

// True when the folder dir has free_needed bytes free (free for this process) and a bag of
// bag_size bytes may grow by grow_by under the process's file-size limit (RLIMIT_FSIZE). A folder
// whose free space cannot be read counts as having room. A bag that is closed while it still has
// room for its index stays readable when the disk then fills up.
bool bag_has_room(const std::string& dir, uint64_t bag_size, uint64_t free_needed, uint64_t grow_by);

#endif  // COMMON_BAG_CLOSE_H
