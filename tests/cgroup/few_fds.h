// Runs code with room for only a few more open descriptors: the soft
// RLIMIT_NOFILE is lowered to just above the open ones for the duration.
// Descriptors are handed out lowest first, so code that needs more than the
// room at once gets EMFILE and shows it in its result.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace fdtest {

// The highest open descriptor number of this process and how many are open.
inline void OpenFDs(int* highest, int* count) {
  *highest = -1;
  *count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  int self = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == self) continue;
    *highest = std::max(*highest, fd);
    ++*count;
  }
  ::closedir(d);
}

// Runs `fn` with room for `spare` more descriptors than are open now: the
// gaps below the highest open descriptor are filled (with /dev/null) for
// the duration, so the room is exact. False when that cannot be arranged.
inline bool WithFewDescriptors(int spare, const std::function<void()>& fn) {
  int highest, count;
  OpenFDs(&highest, &count);
  std::vector<int> fillers;
  for (int i = count; i <= highest; i++) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  rlimit old;
  bool ok = ::getrlimit(RLIMIT_NOFILE, &old) == 0;
  rlimit few = old;
  int top = highest;
  for (int fd : fillers) top = std::max(top, fd);
  few.rlim_cur = static_cast<rlim_t>(top + 1 + spare);
  int h2, c2;
  OpenFDs(&h2, &c2);
  ok = ok && h2 + 1 == c2 && ::setrlimit(RLIMIT_NOFILE, &few) == 0;  // no gap left
  if (ok) {
    fn();
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  for (int fd : fillers) ::close(fd);
  return ok;
}

}  // namespace fdtest
