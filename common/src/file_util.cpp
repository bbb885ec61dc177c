#include "common/file_util.h"

#include <libgen.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

std::string time2str(ros::Time t)
{
  boost::posix_time::ptime pt = t.toBoost();
  // The locale owns the facet and deletes it with the last copy of the locale.
  auto* facet = new boost::posix_time::time_facet("%Y-%m-%d-%H-%M-%S");
  std::ostringstream os;
  os.imbue(std::locale(std::locale::classic(), facet));
  os << pt;
  return os.str();
}

int createDirectoryIfNotExists(const char* path)
{
  if (!path)
  {
    errno = EINVAL;
    return 1;
  }
  struct stat st;
  if (stat(path, &st) == 0)
  {
    if (S_ISDIR(st.st_mode))
    {
      return 0;
    }
    fprintf(stderr, "%s exists but is not a directory \n", path);
    errno = ENOTDIR;
    return 1;
  }
  const int stat_error = errno;
  if (stat_error == ENOTDIR)
  {
    fprintf(stderr, "%s is not a directory path \n", path);
    errno = stat_error;
    return 1;
  }
  if (stat_error != ENOENT)
  {
    // A path too long, a folder that may not be searched, a loop of links, ...
    fprintf(stderr, "stat %s: %s \n", path, strerror(stat_error));
    errno = stat_error;
    return 1;
  }

  printf("%s not exists, trying to create it \n", path);
  // dirname may modify its argument: work on a copy of our own.
  std::vector<char> parent(path, path + strlen(path) + 1);
  if (createDirectoryIfNotExists(dirname(parent.data())) != 0)
  {
    return 1;  // errno: the parent's reason
  }
  if (mkdir(path, 0775) != 0)
  {
    const int mkdir_error = errno;
    // Several nodes make the same run directory at once: one that another process made since
    // the check above is as good as one made here.
    if (mkdir_error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    {
      return 0;
    }
    fprintf(stderr, "Failed to create folder %s \n", path);
    fprintf(stderr, "mkdir %s: %s \n", path, strerror(mkdir_error));
    errno = mkdir_error;
    return 1;
  }
  return 0;
}
