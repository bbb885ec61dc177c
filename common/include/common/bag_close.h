// Closing a rosbag that is being written, also when the close itself fails.
#ifndef COMMON_BAG_CLOSE_H
#define COMMON_BAG_CLOSE_H

#include <rosbag/bag.h>

#include <string>

// Closes bag (nothing to do when it is not open). When the close fails (the bag's index cannot be
// written: a full disk, a file-size limit) the broken bag is set aside, still open, until the
// process ends -- its destructor would try the close again and throw -- and *bag is left closed
// and ready for the next open. False then, with the reason in *why (the bag needs
// "rosbag reindex"). The name of the bag is no longer in *bag then: take it before.
bool close_bag(rosbag::Bag* bag, std::string* why);

#endif  // COMMON_BAG_CLOSE_H
