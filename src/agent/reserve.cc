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
#include "base/files.h"

namespace agent {

namespace {

// Room for the blocks and the directory entry of a window's file beside
// its bytes.
constexpr uint64_t kSlack = 64 << 10;

base::Result<base::Fd> OpenReserve(const std::string& path) {
  return base::OpenOwnFile(path, O_RDWR | O_CREAT, base::FileKind::kRegular, UINT64_MAX, 0600);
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
  auto fd = OpenReserve(path_);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    held_ = 0;
    // Something else at its name (a link, a FIFO, a directory): left alone,
    // and said once.
    if (!fd && !std::exchange(refused_, true))
      log_.Warn("report backlog disk reserve not kept", {{"path", path_}, {"err", fd.error()}});
    return;
  }
  refused_ = false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > target_ && ::ftruncate(fd->get(), static_cast<off_t>(target_)) == 0) size = target_;
  // Blocks, not the length: a sparse file holds no space.
  held_ = std::min(size, static_cast<uint64_t>(st.st_blocks) * 512);
  if (held_ < target_) {
    struct statvfs fs;
    const uint64_t need = target_ - held_;
    // Never the last free space: the reserve is for a disk that fills, not
    // a cause of it.
    if (::fstatvfs(fd->get(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= 2 * need) {
      if (Allocate(fd->get(), 0, target_))
        held_ = target_;
      else if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0)  // what it had, no more
        held_ = 0;
    }
  }
  if (held_ == target_ && std::exchange(spending_, false))
    log_.Info("report backlog disk reserve whole again", {{"path", path_}, {"bytes", held_}});
}

bool Reserve::Release(const base::Error& err, size_t bytes) {
  if ((err.code() != ENOSPC && err.code() != EDQUOT) || held_ == 0) return false;
  auto fd = OpenReserve(path_);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t give = std::min<uint64_t>(size, bytes + kSlack);
  if (give == 0 || ::ftruncate(fd->get(), static_cast<off_t>(size - give)) != 0) return false;
  held_ = size - give;
  if (!std::exchange(spending_, true))
    log_.Warn("state_dir full; report backlog spending its disk reserve",
              {{"path", path_}, {"left", held_}, {"err", err}});
  return true;
}

}  // namespace agent
