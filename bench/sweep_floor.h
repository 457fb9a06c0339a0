// The floor of any placer sweep: list procfs and read every process's
// status and cgroup files, nothing else.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "base/fd.h"
#include "cgroup/file_text.h"

namespace benchfloor {

// Bytes read, so that the work cannot be optimised away.
inline size_t Sweep(const std::string& procRoot) {
  base::Fd fd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int procfd = fd.get();
  DIR* dir = ::fdopendir(fd.release());
  size_t bytes = 0;
  cgroup::FileText text;
  char path[300];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/status", e->d_name);
    if (text.ReadAt(procfd, path)) bytes += text.view().size();
    std::snprintf(path, sizeof path, "%s/cgroup", e->d_name);
    if (text.ReadAt(procfd, path)) bytes += text.view().size();
  }
  ::closedir(dir);
  return bytes;
}

}  // namespace benchfloor
