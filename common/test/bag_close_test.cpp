// A bag whose close fails (its index does not fit under the file-size limit) is set aside, and
// the Bag object is ready for the next bag: before, swapping with a never-opened Bag aborted.
#include "common/bag_close.h"

#include <gtest/gtest.h>
#include <std_msgs/String.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace
{
std::string temp_dir()
{
  char dir[] = "/tmp/bag_close_test.XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

TEST(CloseBag, AClosedOrNeverOpenedBagIsNothingToDo)
{
  rosbag::Bag bag;
  std::string why = "untouched";
  EXPECT_TRUE(close_bag(&bag, &why));
  EXPECT_EQ(why, "untouched");
}

// Runs in a child process (the file-size limit holds for the whole process): writes a bag whose
// index will not fit, closes it, then uses the same Bag object for a new bag. Exits 0 when all
// went as it should.
[[noreturn]] void fillCloseAndReuse(const std::string& dir)
{
  signal(SIGXFSZ, SIG_IGN);
  rosbag::Bag bag;
  bag.open(dir + "/full.bag", rosbag::bagmode::Write);
  std_msgs::String msg;
  msg.data.assign(1000, 'x');
  try
  {
    for (int i = 0; i < 20; i++)
    {
      bag.write("/text", ros::Time(1.5e9 + i), msg);
    }
  }
  catch (const std::exception&)
  {
    exit(3);  // the write itself failed: the set-up is wrong, not the code
  }
  // The file may grow no further: the chunk and the index that the close writes do not fit.
  const rlimit limit{static_cast<rlim_t>(bag.getSize()), RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string why;
  const bool closed = close_bag(&bag, &why);
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &none);
  if (closed || why.empty() || bag.isOpen())
  {
    exit(4);
  }
  bag.open(dir + "/next.bag", rosbag::bagmode::Write);
  bag.write("/text", ros::Time(1.6e9), msg);
  exit(close_bag(&bag, &why) ? 0 : 5);
}

TEST(CloseBag, AFailedCloseSetsTheBagAsideAndLeavesTheObjectReusable)
{
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EXIT(fillCloseAndReuse(dir), testing::ExitedWithCode(0), "");
  rosbag::Bag next;
  ASSERT_NO_THROW(next.open(dir + "/next.bag", rosbag::bagmode::Read));
  EXPECT_EQ(next.getSize() > 0, true);
  next.close();
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
}  // namespace
