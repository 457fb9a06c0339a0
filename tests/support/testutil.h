// Helpers shared by the test suites: temporary directories and small files.
#pragma once

#include <string>
#include <vector>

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

// Sets the host's zone (TZ) for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace testutil

namespace testutil {

// A child process with its standard error (and output) captured to a file.
class Child {
 public:
  // Starts argv[0] (a path) with the given arguments; extra environment
  // entries "K=V" are added to ours.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  int pid() const { return pid_; }
  // Sends sig; waits up to `seconds` for the exit. Returns the wait status,
  // or -1 when it did not end (it is then killed).
  int Stop(int sig, double seconds);
  // Waits until the captured output contains `text` (up to `seconds`).
  bool WaitFor(const std::string& text, double seconds) const;
  std::string Output() const;

 private:
  int pid_ = -1;
  std::string outPath_;
  TempDir dir_;
};

// As root, runs argv in a private mount namespace with a fresh tmpfs over
// /run, so the fixed status path is never the host's; without unshare(1)
// the command fails with the reason instead.
std::vector<std::string> InPrivateRun(const std::vector<std::string>& argv);

}  // namespace testutil
