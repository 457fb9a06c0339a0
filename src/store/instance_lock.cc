#include "store/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <utility>

#include "base/files.h"
#include "base/quote.h"
#include "store/paths.h"

namespace store {

namespace {

// The holder's pid as it wrote it, or empty when the file holds no number
// (the holder is between taking the lock and writing it).
std::string HolderPID(const std::string& path) {
  auto text = base::ReadOwnFile(path, kMaxLockBytes);
  if (!text) return "";
  std::string pid(base::TrimSpace(*text));
  int64_t n;
  return base::ParseInt64(pid, &n) && n > 0 ? pid : "";
}

}  // namespace

base::Result<base::Fd> LockInstance(const std::string& path, base::Error* replaced) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) (void)base::MakeDirs(dir, 0700);  // a failure shows in the open below
  // Not the read cap: a lock file of any size is still ours to truncate.
  auto opened = base::OpenOwnFile(path, O_RDWR | O_CREAT);
  struct stat st;
  if (!opened && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A FIFO, a link or an empty directory in the lock's place (a bad
    // restore, an earlier bug) is no lock any daemon holds: flock is taken
    // on regular files only. It goes, so that the node is not left without
    // an agent for it; anything else fails the start below.
    if (::unlink(path.c_str()) == 0 || (S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0)) {
      if (replaced) *replaced = opened.error();
      opened = base::OpenOwnFile(path, O_RDWR | O_CREAT);
    }
  }
  if (!opened) return base::FailWrap("lock", opened.error());
  base::Fd fd = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::Fail("lock " + path + ": " + base::ErrnoText(errno));
    std::string pid = HolderPID(path);
    return base::Fail("another varnholt-lve run is active (" + (pid.empty() ? "pid unknown" : "pid " + pid) +
                      "): stop it first (systemctl stop varnholt-lve)");
  }
  std::string mine = std::to_string(::getpid()) + "\n";
  // The pid is for the operator's message only: the lock is the flock.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), mine.data(), mine.size(), 0);
  return fd;
}

}  // namespace store
