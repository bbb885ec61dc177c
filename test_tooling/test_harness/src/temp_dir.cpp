/*
 * Creates a unique directory on construction, deletes it recursively on destruction, and makes
 * named subdirectories inside it.
 */
#include "test_harness/temp_dir.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace common_testing
{
TempDir::TempDir(const std::string& prefix)
{
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR or prefix falls back to /tmp or the program's short name; mkdtemp then
  // replaces the six X's in place.
  const std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" +
                            (prefix.empty() ? program_invocation_short_name : prefix) + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
  {
    throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir()
{
  std::error_code ec;
  // The error_code overload means a failed removal is ignored rather than thrown from the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const
{
  const std::string p = path_ + "/" + name;
  mkdir(p.c_str(), 0775);
  return p;
}

}  // namespace common_testing
