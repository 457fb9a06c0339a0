// Expiry of task directories: a controller that keeps sending tasks (refused
// ones included) would otherwise leave a directory per task for ever. A task
// directory goes once its task has ended ("exit" or "error" present), the
// controller no longer lists it, and it has not changed for the retention;
// of the rest, at most kKeptEndedTasks stay, the newest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tasks/runner.h"
#include "tasks/validate.h"

namespace tasks {

namespace {

struct Ended {
  int64_t changed;  // the directory's modification time, seconds
  std::string name;
};

bool regularAt(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The task directory `name` when it is ours, a real directory, and its task
// has ended.
bool endedTask(int base, const char* name, int64_t* changed) {
  base::Fd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  *changed = st.st_mtime;
  return regularAt(fd.get(), "exit") || regularAt(fd.get(), "error");
}

// Removes the files of a task directory, then the directory, all relative to
// descriptors and never through a link. A directory holding anything but
// files (not one the runner made) is left whole.
bool removeTask(int base, const std::string& name) {
  int fd = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || files.size() == 64) {
      ok = false;
      break;
    }
    files.emplace_back(e->d_name);
  }
  for (const auto& f : files)
    if (ok && ::unlinkat(fd, f.c_str(), 0) != 0 && errno != ENOENT) ok = false;
  ::closedir(dir);
  return ok && ::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

size_t Runner::Expire(const std::vector<std::string>& listed, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Fd base(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!base.valid()) return 0;
  int listing = ::dup(base.get());
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return 0;
  }
  std::vector<Ended> ended;
  size_t seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > kExpiryScan) break;
    if (!validID(e->d_name) || std::find(listed.begin(), listed.end(), e->d_name) != listed.end()) continue;
    int64_t changed = 0;
    if (endedTask(base.get(), e->d_name, &changed)) ended.push_back({changed, e->d_name});
  }
  ::closedir(dir);
  // Newest first: the first kKeptEndedTasks within the retention stay.
  std::sort(ended.begin(), ended.end(), [](const Ended& a, const Ended& b) { return a.changed > b.changed; });
  size_t removed = 0;
  for (size_t i = 0; i < ended.size() && removed < kExpiryRemovals; i++) {
    if (i < kKeptEndedTasks && now - ended[i].changed < kTaskRetentionSeconds) continue;
    if (removeTask(base.get(), ended[i].name)) removed++;
  }
  return removed;
}

}  // namespace tasks
