// Helpers shared by the fuzz targets: an invariant check that stops the run
// with a message (libFuzzer keeps the input that did it), and views of the
// raw input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes, the way a command line arrives.
inline std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t z = s.find('\0');
    out.emplace_back(s.substr(0, z));
    if (z == std::string_view::npos) return out;
    s.remove_prefix(z + 1);
  }
}

// An anonymous in-memory file that code reading by path or descriptor can
// be pointed at: no disk traffic and nothing left behind.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) Fail(__FILE__, __LINE__, "memfd_create");
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content and rewinds.
  void Set(std::string_view data) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
      Fail(__FILE__, __LINE__, "memfd write");
    ::lseek(fd_, 0, SEEK_SET);
  }
  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// A regular file of its own for code that opens a path and refuses links
// (a memfd's /proc/self/fd path is one): made once, removed at exit.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/lve-fuzz-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) Fail(__FILE__, __LINE__, "mkstemp");
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Set(std::string_view data) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
      Fail(__FILE__, __LINE__, "temp file write");
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace fuzz
