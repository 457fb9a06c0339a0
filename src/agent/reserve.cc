#include "agent/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/fd.h"

namespace agent {

namespace {

// Room for the blocks and the directory entry of a window's file beside
// its bytes.
constexpr uint64_t kSlack = 64 << 10;

base::Fd OpenReserve(const std::string& path) {
  return base::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

// Allocates the range [from, to) of fd: real blocks, not a sparse hole.
// File systems without fallocate get zeros written.
bool Allocate(int fd, uint64_t from, uint64_t to) {
  int e = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (e == 0) return true;
  if (e != EOPNOTSUPP && e != EINVAL) return false;
  static const char zeros[64 << 10] = {};
  for (uint64_t at = from; at < to;) {
    ssize_t n =
        ::pwrite(fd, zeros, static_cast<size_t>(std::min<uint64_t>(sizeof zeros, to - at)), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<uint64_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

void Reserve::Fill() {
  base::Fd fd = OpenReserve(path_);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    held_ = 0;
    return;
  }
  held_ = static_cast<uint64_t>(st.st_size);
  if (held_ > target_ && ::ftruncate(fd.get(), static_cast<off_t>(target_)) == 0) held_ = target_;
  if (held_ < target_) {
    struct statvfs fs;
    const uint64_t need = target_ - held_;
    // Never the last free space: the reserve is for a disk that fills, not
    // a cause of it.
    if (::fstatvfs(fd.get(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= 2 * need) {
      if (Allocate(fd.get(), held_, target_)) {
        held_ = target_;
      } else if (::ftruncate(fd.get(), static_cast<off_t>(held_)) != 0) {
        // What a failed allocation left is counted as held.
        if (::fstat(fd.get(), &st) == 0) held_ = static_cast<uint64_t>(st.st_size);
      }
    }
  }
  if (held_ == target_ && std::exchange(spending_, false))
    log_.Info("report backlog disk reserve whole again", {{"path", path_}, {"bytes", held_}});
}

bool Reserve::Release(const base::Error& err, size_t bytes) {
  if ((err.code() != ENOSPC && err.code() != EDQUOT) || held_ == 0) return false;
  base::Fd fd = OpenReserve(path_);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t give = std::min<uint64_t>(size, bytes + kSlack);
  if (give == 0 || ::ftruncate(fd.get(), static_cast<off_t>(size - give)) != 0) return false;
  held_ = size - give;
  if (!std::exchange(spending_, true))
    log_.Warn("state_dir full; report backlog spending its disk reserve",
              {{"path", path_}, {"left", held_}, {"err", err}});
  return true;
}

}  // namespace agent
