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
    return 1;
  }
  struct stat st;
  if (stat(path, &st) == 0)
  {
    return (st.st_mode & S_IFDIR) ? 0 : 1;
  }
  if (errno == ENOTDIR)
  {
    fprintf(stderr, "%s is not a directory path \n", path);
    return 1;
  }
  if (errno != ENOENT)
  {
    return 1;
  }

  printf("%s not exists, trying to create it \n", path);
  // dirname may modify its argument: work on a copy of our own.
  std::vector<char> parent(path, path + strlen(path) + 1);
  if (createDirectoryIfNotExists(dirname(parent.data())) != 0)
  {
    return 1;
  }
  if (mkdir(path, 0775) != 0)
  {
    fprintf(stderr, "Failed to create folder %s \n", path);
    return 1;
  }
  return 0;
}
