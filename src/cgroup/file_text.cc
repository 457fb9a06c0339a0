/*
 * Reads a small file into the object's fixed buffer, moving to the heap when that fills, and
 * exposes the text as a view into whichever holds it. The view is cleared before every open and
 * read, so a failure leaves it empty and not showing the previous file.
 */
#include "cgroup/file_text.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"

namespace cgroup {

namespace {

// Relaxed order is enough for this flag, as it guards no other data.
std::atomic<bool> oneReadPerRecord{true};

// One read, retried on interruption: bytes read, 0 at end of file, -1 on error.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool FileText::ReadAt(int dirfd, const char* name, int extraFlags) {
  view_ = {};
  base::Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | extraFlags));
  return fd.valid() && Read(fd.get());
}

bool FileText::ReadRecordAt(int dirfd, const char* name, int extraFlags) {
  view_ = {};
  base::Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | extraFlags));
  return fd.valid() && read(fd.get(), oneReadPerRecord.load(std::memory_order_relaxed));
}

bool FileText::Read(int fd) { return read(fd, false); }

void SetOneReadPerRecord(bool on) { oneReadPerRecord.store(on, std::memory_order_relaxed); }

bool FileText::read(int fd, bool oneRecord) {
  view_ = {};
  size_t n = 0;
  for (;;) {
    ssize_t r = readSome(fd, stack_ + n, kStack - n);
    if (r < 0) return false;
    // A short read ends a one-record file: 30 bytes into 4096 saves the second call.
    if (r == 0 || (oneRecord && static_cast<size_t>(r) < kStack - n)) {
      view_ = std::string_view(stack_, n + static_cast<size_t>(r));
      return true;
    }
    n += static_cast<size_t>(r);
    // Leaves before asking for 0 bytes, whose result of 0 would pass for end of file.
    if (n == kStack) break;
  }
  // Larger than the stack buffer: continue on the heap.
  heap_.assign(stack_, n);
  for (;;) {
    size_t used = heap_.size();
    // Doubling always makes room, as the heap starts with the full 4096 bytes.
    heap_.resize(used * 2);
    ssize_t r = readSome(fd, heap_.data() + used, heap_.size() - used);
    if (r < 0) {
      heap_.clear();
      return false;
    }
    heap_.resize(used + static_cast<size_t>(r));
    if (r == 0) break;
  }
  view_ = heap_;
  return true;
}

}  // namespace cgroup
