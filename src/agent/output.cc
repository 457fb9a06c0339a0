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
  if (!st && !failing_) log_.Warn(spec_.what + " not written", {{"path", spec_.path}, {"err", st.error()}});
  if (st && failing_) log_.Info(spec_.what + " written again", {{"path", spec_.path}});
  failing_ = !st;
}

base::Status OutputFile::write(std::string_view data) const {
  const std::string dir = store::DirName(spec_.path);
  if (spec_.makeDir)
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  if (spec_.durability == Durability::kDurable) return base::WriteDurable(spec_.path, data, spec_.mode);
  gid_t group = static_cast<gid_t>(-1);
  if (spec_.dirGroup) {
    // A directory that cannot be looked at fails the write itself, with its
    // own error.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) group = st.st_gid;
  }
  return base::WriteAtomic(spec_.path, data, spec_.mode, group);
}

}  // namespace agent
