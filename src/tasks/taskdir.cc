/*
 * Ties a task's files to one open directory descriptor, so a path swapped after opening cannot
 * lead later calls elsewhere. Create makes the directory if needed and hands over to Open, whose
 * checks yield the object that the other calls work on. New content goes through WriteNew,
 * directly or by way of Replace's temporary file and rename, while whole-file and tail reads share
 * one loop.
 */
#include "tasks/taskdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "base/files.h"

namespace tasks {

namespace {

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Reads [off, off + len) or up to the end of the file, whichever is first.
bool readAt(int fd, off_t off, size_t len, std::string* out) {
  out->resize(len);
  size_t got = 0;
  bool ok = true;
  while (got < len) {
    ssize_t n = ::pread(fd, out->data() + got, len - got, off + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file, not a failure: with len 10 and 4 bytes left, the loop stops at
    // got 4, the buffer shrinks to 4 and the answer is true.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return ok;
}

}  // namespace

base::Result<TaskDir> TaskDir::Open(const std::string& base, const std::string& name) {
  std::string path = base::JoinPath(base, name);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail("open " + path + ": directory owned by uid " + std::to_string(st.st_uid));
  }
  return TaskDir(std::move(fd), std::move(path));
}

base::Result<TaskDir> TaskDir::Create(const std::string& base, const std::string& name, bool fresh) {
  if (auto st = base::MakeDirs(base, 0700); !st) return std::unexpected(st.error());
  std::string path = base::JoinPath(base, name);
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  // Without fresh, an existing name passes here whatever it is; Open then decides whether it is a
  // real directory of ours.
  if (!made && (fresh || errno != EEXIST)) return std::unexpected(base::PathError("mkdir", path, errno));
  auto dir = Open(base, name);
  // The umask must not loosen or tighten a directory that we made.
  if (dir && made) ::fchmod(dir->fd_.get(), 0700);
  return dir;
}

std::string TaskDir::Path(std::string_view file) const { return base::JoinPath(path_, file); }

base::Status TaskDir::WriteNew(const std::string& file, std::string_view data, mode_t mode) const {
  std::string path = Path(file);
  base::Fd fd(::openat(fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(base::PathError("open", path, errno));
  // The umask can strip bits from the mode given to openat (0700 under umask 0177 becomes 0600),
  // so the mode is set again, before any data is written.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(base::PathError("chmod", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0) return std::unexpected(base::PathError("close", path, errno));
  return base::Ok();
}

base::Status TaskDir::Replace(const std::string& file, std::string_view data, mode_t mode) const {
  std::string tmp = file + ".tmp";
  ::unlinkat(fd_.get(), tmp.c_str(), 0);  // a leftover (or planted) name is never written through
  if (auto st = WriteNew(tmp, data, mode); !st) return st;
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), file.c_str()) != 0) {
    // Saved first, since building the message may change errno.
    int e = errno;
    return base::Fail("rename " + Path(tmp) + " " + Path(file) + ": " + base::ErrnoText(e));
  }
  return base::Ok();
}

std::optional<std::string> TaskDir::Read(const std::string& file) const {
  // A regular file within the bound only: a FIFO would hold the loop, a
  // sparse file of a TiB would size the buffer.
  auto fd = base::OpenOwnFileAt(fd_.get(), file, Path(file), O_RDONLY, base::FileKind::kRegular, kMaxRead);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::string data;
  // The length is fixed by the fstat above: bytes appended since then are left out, and a file cut
  // short meanwhile gives a shorter text, not nullopt.
  if (!readAt(fd->get(), 0, static_cast<size_t>(st.st_size), &data)) return std::nullopt;
  return data;
}

std::string TaskDir::Tail(const std::string& file, size_t limit) const {
  auto fd = base::OpenOwnFileAt(fd_.get(), file, Path(file), O_RDONLY);
  return fd ? tailOf(fd->get(), limit) : "";
}

void TaskDir::Remove(const std::string& file) const { ::unlinkat(fd_.get(), file.c_str(), 0); }

std::string tailOf(int fd, size_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  size_t size = static_cast<size_t>(st.st_size);
  // With 1000 bytes and a limit of 300, reading starts at 700; if the first line break is at index
  // 12 of that piece, 13 bytes go and 287 remain. A piece without a line break is kept as it is.
  size_t start = size > limit ? size - limit : 0;
  std::string out;
  readAt(fd, static_cast<off_t>(start), size - start, &out);
  if (start > 0) {
    size_t nl = out.find('\n');
    if (nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

}  // namespace tasks
