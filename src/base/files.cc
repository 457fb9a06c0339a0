/*
 * Reads whole files and replaces them, handing failures back as Result or Status values. ReadFile
 * follows links and sets no size limit, while ReadOwnFile goes through OpenOwnFile and
 * OpenOwnFileAt, which check what was opened before handing over the descriptor. WriteAtomic and
 * WriteDurable both run Replace, which fills a temporary file next to the target and renames it
 * into place; the durable form also syncs the file before the rename and the directory after it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

Result<Fd> OpenOwnFile(const std::string& path, int flags, FileKind kind, uint64_t limit, mode_t mode) {
  return OpenOwnFileAt(AT_FDCWD, path, path, flags, kind, limit, mode);
}

Result<Fd> OpenOwnFileAt(int dir, const std::string& name, const std::string& path, int flags, FileKind kind,
                         uint64_t limit, mode_t mode) {
  flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (kind == FileKind::kDirectory) flags |= O_DIRECTORY;
  Fd fd(::openat(dir, name.c_str(), flags, mode));
  if (!fd.valid()) {
    int e = errno;
    // O_NOFOLLOW's refusal of a link reads as a loop of links: say what it is.
    struct stat st;
    // With O_DIRECTORY a link can come back as ENOTDIR instead of ELOOP. Both codes have other
    // causes, such as a plain file, so fstatat decides whether name itself is the link.
    if (e == ELOOP || (e == ENOTDIR && kind == FileKind::kDirectory)) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(Error("open " + path + ": a symbolic link, not followed", e));
    }
    return std::unexpected(PathError("open", path, e));
  }
  struct stat st;
  // The descriptor is examined, not the name, so a rename after the open cannot swap in another
  // file.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (kind == FileKind::kDirectory) {
    if (!S_ISDIR(st.st_mode)) return Fail("open " + path + ": not a directory");
    return fd;
  }
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit)
    return Fail("open " + path + ": " + std::to_string(st.st_size) + " bytes, more than " + std::to_string(limit));
  return fd;
}

Result<std::string> ReadOwnFile(const std::string& path, size_t limit, struct stat* info) {
  auto fd = OpenOwnFile(path, O_RDONLY, FileKind::kRegular, limit);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (info) *info = st;
  // One byte past the size: the read that finds the end needs no second
  // allocation. Beyond the limit the file grew while it was read.
  const size_t past = limit < SIZE_MAX ? limit + 1 : limit;
  std::string data;
  data.resize(std::min(past, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  while (true) {
    // A full buffer means the file outgrew its reported size or the limit. A reported size of 0
    // starts with 1 byte and grows to 4097; with limit 10 the buffer stops at 11, and filling that
    // proves the file too long.
    if (got == data.size()) {
      if (got > limit) return Fail("read " + path + ": more than " + std::to_string(limit) + " bytes");
      data.resize(std::min(past, got + std::max<size_t>(got, 4096)));
    }
    ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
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
  // A slash at index 0 needs its own case, since substr(0, 0) would be empty: "/x" gives "/",
  // while "a/b" gives "a".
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
  // From here on a failure takes its temporary file with it: a full disk
  // would otherwise keep one empty file per write that failed.
  auto failed = [&](Error err) {
    // err was built before this call, so close and unlink cannot disturb the errno it reports.
    fd.Reset();
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (group != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), group) != 0)
    return failed(PathError("chown", tmp, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(PathError("write", tmp, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd.get()) != 0) return failed(PathError("sync", tmp, errno));
  // release() empties fd first, so neither failed nor the destructor closes the same number again,
  // when it may already belong to another open file. Some file systems report a failed write only
  // at close.
  if (::close(fd.release()) != 0) return failed(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return failed(Error("rename " + tmp + " " + path + ": " + ErrnoText(e), e));
  }
  // The new content is already at path: an error from here on means the rename may not be on disk,
  // not that the old file is back.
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
  // i is the end of the prefix tried: "/a//b" yields "/a" and "/a//b", the second slash being
  // skipped. Starting at 1 passes over the root, and an empty path creates nothing.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st;
    // stat follows links, so a link to a directory counts as one. Trying mkdir first also lets
    // another process create the same directory meanwhile.
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(PathError("mkdir", prefix, e == EEXIST ? ENOTDIR : e));
  }
  return Ok();
}

// Strips slashes at the joint but keeps a lone root: "a//" and "/b" give "a/b", "/" and "b" give
// "/b". An empty a gives b without its leading slashes, so "" and "/b" give "b".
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
