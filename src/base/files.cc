#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <string_view>

#include "base/fd.h"

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PathError("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  std::string data;
  data.resize(std::min(limit, static_cast<size_t>(st.st_size)));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

namespace {

Status Sync(const Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return std::unexpected(PathError("sync", path, errno));
  return Ok();
}

// The directory that holds path ("." for a bare name).
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status Replace(const std::string& path, std::string_view data, mode_t mode, gid_t group, bool durable) {
  std::string tmp = path + ".tmp";
  // A leftover temporary file is replaced, not reused: truncating it would
  // keep its mode (and a link planted there would block every write). The
  // exclusive create never follows a link that reappears in between.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", tmp, errno));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return std::unexpected(PathError("open", tmp, errno));
  if (group != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), group) != 0)
    return std::unexpected(PathError("chown", tmp, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", tmp, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (durable)
    if (auto st = Sync(fd, tmp); !st) return st;
  if (::close(fd.release()) != 0) return std::unexpected(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return Fail("rename " + tmp + " " + path + ": " + ErrnoText(e));
  }
  if (!durable) return Ok();
  std::string dir = DirOf(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return std::unexpected(PathError("open", dir, errno));
  return Sync(d, dir);
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode, gid_t group) {
  return Replace(path, data, mode, group, false);
}

Status WriteDurable(const std::string& path, std::string_view data, mode_t mode) {
  return Replace(path, data, mode, static_cast<gid_t>(-1), true);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(PathError("mkdir", prefix, e == EEXIST ? ENOTDIR : e));
  }
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (b.empty()) return out;
  if (out.empty()) return std::string(b);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace base
