#include "common/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_harness/temp_dir.h"

namespace
{
// What another process makes at a path between createDirectoryIfNotExists's check and its mkdir
// of that path: nothing while the path is empty.
std::string g_race_path;
bool g_race_makes_file = false;  // a file there instead of a folder
}  // namespace

// This program's mkdir, which file_util's calls reach: when the path is g_race_path, the other
// process's folder (or file) is made first, once, and the real mkdir then meets it.
extern "C" int mkdir(const char* path, mode_t mode) noexcept
{
  if (!g_race_path.empty() && g_race_path == path)
  {
    g_race_path.clear();
    if (g_race_makes_file)
    {
      close(open(path, O_CREAT | O_WRONLY, 0644));
    }
    else
    {
      syscall(SYS_mkdirat, AT_FDCWD, path, 0775);
    }
  }
  return static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

TEST(Time2Str, UtcSecondsWithoutFraction)
{
  EXPECT_EQ(time2str(ros::Time(0, 0)), "1970-01-01-00-00-00");
  EXPECT_EQ(time2str(ros::Time(1600000000, 999000000)), "2020-09-13-12-26-40");
  EXPECT_EQ(time2str(ros::Time(951782400, 0)), "2000-02-29-00-00-00");
}

class CreateDirectory : public ::testing::Test
{
 protected:
  // Runs createDirectoryIfNotExists and keeps what it printed on each stream and errno.
  int create(const std::string& path)
  {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    errno = 0;
    int r = createDirectoryIfNotExists(path.c_str());
    errno_ = errno;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return r;
  }

  static bool is_dir(const std::string& p)
  {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  const common_testing::TempDir tmp_{"create_dir_test"};  // removed with what the test made in it
  const std::string root_ = tmp_.path();
  std::string out_, err_;
  int errno_ = 0;  // errno right after the call
};

TEST_F(CreateDirectory, MakesMissingLevelsShallowestFirst)
{
  const std::string a = root_ + "/a", b = a + "/b", c = b + "/c";
  EXPECT_EQ(create(c), 0);
  EXPECT_EQ(out_, c + " not exists, trying to create it \n" + b + " not exists, trying to create it \n" + a +
                      " not exists, trying to create it \n");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(is_dir(c));
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);

  // Existing directory: 0, silent.
  EXPECT_EQ(create(c), 0);
  EXPECT_EQ(out_ + err_, "");
}

TEST_F(CreateDirectory, TrailingSlashIsCreatedLikeWithout)
{
  const std::string y = root_ + "/x/y/";
  EXPECT_EQ(create(y), 0);
  EXPECT_EQ(out_, y + " not exists, trying to create it \n" + root_ + "/x not exists, trying to create it \n");
  EXPECT_TRUE(is_dir(root_ + "/x/y"));
}

TEST_F(CreateDirectory, FilesAndEmptyPathsFail)
{
  const std::string file = root_ + "/file.txt";
  std::ofstream(file) << "x";

  EXPECT_EQ(create(file), 1);  // exists, not a directory: says so
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, file + " exists but is not a directory \n");

  EXPECT_EQ(create(file + "/sub"), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, file + "/sub is not a directory path \n");

  // A socket's mode shares its bits with a directory's: still not a directory.
  const std::string sock_path = root_ + "/sock";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(create(sock_path), 1);
  EXPECT_EQ(err_, sock_path + " exists but is not a directory \n");
  close(sock);

  EXPECT_EQ(create(""), 1);
  EXPECT_EQ(out_, " not exists, trying to create it \n");
  EXPECT_EQ(err_, "Failed to create folder  \nmkdir : No such file or directory \n");

  EXPECT_EQ(createDirectoryIfNotExists(nullptr), 1);
}

// Every failure prints its reason, at the level that failed, and leaves it in errno for the caller;
// nothing is made there.
TEST_F(CreateDirectory, EveryFailureSaysWhy)
{
  std::string long_path = root_;  // 5000 characters and more, in folders of 100
  while (long_path.size() < 5000)
  {
    long_path += "/" + std::string(99, 'l');
  }
  const std::string long_name = root_ + "/" + std::string(300, 'n');
  const std::string file = root_ + "/file.txt";
  std::ofstream(file) << "x";
  const std::string locked = root_ + "/locked";  // may not be written in, but by root
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  const std::string closed = root_ + "/closed";  // may not be searched, but by root
  ASSERT_EQ(mkdir(closed.c_str(), 0), 0);

  struct Case
  {
    std::string path;
    std::string out;  // standard output
    std::string err;  // standard error
    int error;        // errno after the call
  };
  std::vector<Case> cases = {
      {long_path, "", "stat " + long_path + ": File name too long \n", ENAMETOOLONG},
      {long_name + "/sub", "", "stat " + long_name + "/sub: File name too long \n", ENAMETOOLONG},
      {file, "", file + " exists but is not a directory \n", ENOTDIR},
      {file + "/sub/deeper", "", file + "/sub/deeper is not a directory path \n", ENOTDIR},
  };
  if (geteuid() != 0)
  {
    cases.push_back({locked + "/sub", locked + "/sub not exists, trying to create it \n",
                     "Failed to create folder " + locked + "/sub \nmkdir " + locked + "/sub: Permission denied \n",
                     EACCES});
    cases.push_back({closed + "/sub", "", "stat " + closed + "/sub: Permission denied \n", EACCES});
  }
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path.substr(0, 200));
    EXPECT_EQ(create(c.path), 1);
    EXPECT_EQ(errno_, c.error);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    EXPECT_FALSE(is_dir(c.path));
  }
}

// Another process makes a level between the check and the mkdir (several nodes make one run
// directory at once): a folder there is success and the deeper levels are made; a file there
// fails as mkdir says.
TEST_F(CreateDirectory, ALevelMadeMeanwhileByAnotherProcess)
{
  const std::string a = root_ + "/a", b = a + "/b", c = b + "/c";
  const std::string says = c + " not exists, trying to create it \n" + b + " not exists, trying to create it \n" + a +
                           " not exists, trying to create it \n";
  struct Case
  {
    std::string raced;  // the level the other process makes
    bool file;          // a file instead of a folder
    int result;
    std::string err;
    int error;
  };
  const std::vector<Case> cases = {
      {a, false, 0, "", 0},
      {b, false, 0, "", 0},
      {c, false, 0, "", 0},
      {b, true, 1, "Failed to create folder " + b + " \nmkdir " + b + ": File exists \n", EEXIST},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.raced + (k.file ? " (a file)" : ""));
    std::filesystem::remove_all(a);
    g_race_path = k.raced;
    g_race_makes_file = k.file;
    EXPECT_EQ(create(c), k.result);
    EXPECT_TRUE(g_race_path.empty());  // the race did happen
    EXPECT_EQ(out_, says);
    EXPECT_EQ(err_, k.err);
    EXPECT_EQ(is_dir(c), k.result == 0);
    if (k.result != 0)
    {
      EXPECT_EQ(errno_, k.error);
    }
  }
}
