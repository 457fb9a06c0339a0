/*
 * Write turns an encoding error or the outcome of the private write into one status and passes it
 * to Note, which logs only when success and failure change places.
 */
#include "agent/output.h"

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/files.h"
#include "store/paths.h"

namespace agent {

base::Status OutputFile::Write(const base::Result<std::string>& data) {
  base::Status st = data ? write(*data) : base::Status(std::unexpected(data.error()));
  Note(st);
  return st;
}

void OutputFile::Note(const base::Status& st) {
  // Both tests read failing_ before it is updated: ok, fail, fail, ok gives one warning, then one
  // info line.
  if (!st && !failing_) log_.Warn(target_.what + " not written", {{"path", target_.path}, {"err", st.error()}});
  if (st && failing_) log_.Info(target_.what + " written again", {{"path", target_.path}});
  failing_ = !st;
}

base::Status OutputFile::write(std::string_view data) const {
  const std::string dir = store::DirName(target_.path);
  if (target_.makeDir)
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  // Returns before the group lookup, so dirGroup counts for kAtomic only.
  if (target_.durability == Durability::kDurable) return base::WriteDurable(target_.path, data, target_.mode);
  gid_t group = static_cast<gid_t>(-1);
  if (target_.dirGroup) {
    // A directory that cannot be looked at fails the write itself, with its
    // own error.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) group = st.st_gid;
  }
  return base::WriteAtomic(target_.path, data, target_.mode, group);
}

}  // namespace agent
