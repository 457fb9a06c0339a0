// The floor of a placer sweep: list procfs and make exactly the reads the
// sweep makes for each process, nothing else (no parsing, no decision):
// what to read for each pid is planned from the fixture, which knows each
// process's uids and slice.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"

namespace benchfloor {

// What the sweep reads of one process.
enum Reads : uint8_t {
  kOwner = 1,   // stat of /proc/PID (the listed sweep, every process)
  kStatus = 2,  // status
  kCgroup = 4,  // cgroup (a managed uid's process)
};

// Reads by pid (dense: the fixtures' pids are small). A pid beyond the plan
// is one the tick's sweep knows nothing of: the owner of its directory, then
// its status (whose uids decide whether cgroup would be read as well).
using Plan = std::vector<uint8_t>;

// One file as the code reads it: with oneRead, a read that comes back short
// is the whole file; otherwise reading goes on to the read that returns 0.
inline size_t Slurp(int dir, const char* name, bool oneRead) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buf[4096];
  size_t n = 0;
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) {
    n += static_cast<size_t>(r);
    if (oneRead && static_cast<size_t>(r) < sizeof buf) break;
  }
  ::close(fd);
  return n;
}

// Bytes read, so that the work cannot be optimised away.
inline size_t Sweep(const std::string& procRoot, const Plan& plan, bool oneRead) {
  base::Fd fd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int procfd = fd.get();
  DIR* dir = ::fdopendir(fd.release());
  size_t bytes = 0;
  char path[300];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    size_t pid = std::stoul(e->d_name);
    uint8_t r = pid < plan.size() ? plan[pid] : static_cast<uint8_t>(kOwner | kStatus);
    if (r & kOwner) {
      struct stat st;
      if (::fstatat(procfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) bytes += st.st_uid & 1;
    }
    if (r & kStatus) {
      std::snprintf(path, sizeof path, "%s/status", e->d_name);
      bytes += Slurp(procfd, path, oneRead);
    }
    if (r & kCgroup) {
      std::snprintf(path, sizeof path, "%s/cgroup", e->d_name);
      bytes += Slurp(procfd, path, oneRead);
    }
  }
  ::closedir(dir);
  return bytes;
}

// A tick's sweep over processes of no managed uid, single reads.
inline size_t Sweep(const std::string& procRoot) { return Sweep(procRoot, {}, true); }

// The line scripts/bench collects for each goal.
inline void Goal(const std::string& what, const std::string& measured, bool met) {
  std::printf("goal: %s measured: %s %s\n", what.c_str(), measured.c_str(), met ? "met" : "MISSED");
}

// The machine's load while measuring.
inline std::string Load() {
  char buf[128] = {0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs";
}

}  // namespace benchfloor
