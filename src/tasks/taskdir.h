// A node task's directory, held open by descriptor. Every file in it is
// created, read and removed relative to that descriptor and never through a
// symbolic link, so a link planted at the directory's path or at a file's
// name cannot redirect what the runner (running as root) writes or deletes.
// The directory itself must be a real directory owned by the effective user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace tasks {

class TaskDir {
 public:
  // Creates `base` with its parents (mode 0700; existing ones are kept as
  // they are) and the directory `name` in it (mode 0700), then opens it.
  // With `fresh`, anything already at that name is an error ("mkdir PATH:
  // file exists"); otherwise an existing task directory is opened.
  static base::Result<TaskDir> Create(const std::string& base, const std::string& name, bool fresh);
  // Opens an existing task directory; an error when there is none, or when
  // what is there is a link, not a directory, or not ours.
  static base::Result<TaskDir> Open(const std::string& base, const std::string& name);

  const std::string& path() const { return path_; }
  // The full path of a file inside the directory.
  std::string Path(std::string_view file) const;

  // Creates a file that must not exist yet: a file that is already there
  // (someone else's, or a link) is refused rather than reused.
  base::Status WriteNew(const std::string& file, std::string_view data, mode_t mode) const;
  // Replaces a file through file + ".tmp" and a rename; a link at either
  // name is replaced, never followed.
  base::Status Replace(const std::string& file, std::string_view data, mode_t mode) const;
  // The most Read takes: a task's log of a long installation fits many
  // times over.
  static constexpr uint64_t kMaxRead = 64 << 20;
  // The whole content; nullopt when it cannot be opened (absent, a link,
  // anything but a regular file, larger than kMaxRead) or read.
  std::optional<std::string> Read(const std::string& file) const;
  // The tail of a file, as tailOf; empty when it cannot be opened (as for
  // Read, whatever its size).
  std::string Tail(const std::string& file, size_t limit) const;
  // Removes a file; failures are ignored.
  void Remove(const std::string& file) const;

 private:
  TaskDir(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Fd fd_;
  std::string path_;
};

// At most the last `limit` bytes of an open file, starting after the first
// line break when the file was cut, so the tail begins with a whole line. A
// failing read keeps what was read.
std::string tailOf(int fd, size_t limit);

}  // namespace tasks
