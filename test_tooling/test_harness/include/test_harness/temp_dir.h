// A temporary folder for a test, removed with everything in it when the object goes.
#ifndef TEST_HARNESS_TEMP_DIR_H
#define TEST_HARNESS_TEMP_DIR_H

#include <string>

namespace common_testing
{
class TempDir
{
 public:
  // Makes $TMPDIR/<prefix>.XXXXXX (/tmp when TMPDIR is unset or empty) with mkdtemp, the test
  // program's name as prefix when it is empty; throws std::runtime_error when it cannot.
  explicit TempDir(const std::string& prefix = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, made as a folder (mode 0775) when it is not there yet.
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace common_testing

#endif  // TEST_HARNESS_TEMP_DIR_H
