// Helpers shared by the test suites: temporary directories and small files.
#pragma once

#include <string>

namespace testutil {

// A directory under $TMPDIR removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Path of a name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes content to path, creating parent directories.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFileOrDie(const std::string& path);
// The source tree (for fixtures), from LVE_SOURCE_DIR or the build's default.
std::string SourceDir();
std::string Fixture(const std::string& rel);

}  // namespace testutil
