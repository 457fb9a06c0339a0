// The member processes of a slice: a depth-first walk of its subtree.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "base/files.h"
#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"

namespace cgroup {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks relative to directory descriptors so that no path is resolved twice
// and no link is followed anywhere below the slice. Only subdirectories and
// "cgroup.procs" matter, so only those are kept and sorted.
class Walker {
 public:
  explicit Walker(std::vector<int64_t>* out) : out_(out) {}

  // Lists the directory open at fd (taking ownership), then visits its
  // entries in byte order of their names.
  void Walk(int fd, size_t depth) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    Level& lv = level(depth);
    list(d, &lv);
    for (const Entry& e : lv.entries) {
      const char* name = lv.names.data() + e.off;
      if (!e.dir) {
        if (text_.ReadAt(::dirfd(d), name, O_NOFOLLOW)) ParseProcs(text_.view(), out_);
        continue;
      }
      int child = ::openat(::dirfd(d), name, kDirFlags);
      if (child >= 0) Walk(child, depth + 1);
    }
    ::closedir(d);
  }

 private:
  struct Entry {
    size_t off;  // of the NUL-terminated name in Level::names
    std::string_view name;
    bool dir;
  };
  // Scratch of one depth, reused by sibling directories.
  struct Level {
    std::string names;
    std::vector<Entry> entries;
  };

  Level& level(size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  static bool isDir(DIR* d, const dirent* de) {
    if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
    struct stat st;
    return ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  static void list(DIR* d, Level* lv) {
    lv->names.clear();
    lv->entries.clear();
    while (const dirent* de = ::readdir(d)) {
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      bool procs = ::strcmp(n, "cgroup.procs") == 0;
      bool dir = isDir(d, de);
      if (!dir && !procs) continue;
      lv->entries.push_back({lv->names.size(), {}, dir});
      lv->names.append(n, ::strlen(n) + 1);
    }
    // Views only once the names buffer has stopped growing.
    for (Entry& e : lv->entries) e.name = std::string_view(lv->names.data() + e.off);
    std::sort(lv->entries.begin(), lv->entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }

  std::vector<int64_t>* out_;
  std::deque<Level> levels_;  // a deque keeps references stable while deeper levels are added
  FileText text_;
};

}  // namespace

std::vector<int64_t> Reader::Procs(int64_t uid) const {
  std::vector<int64_t> out;
  std::string path = base::JoinPath(Root, SliceRel(uid));
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return out;
  Walker(&out).Walk(fd, 0);
  return out;
}

}  // namespace cgroup
