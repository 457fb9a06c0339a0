// The member processes of a slice: a bounded depth-first walk of its
// subtree. The subtree may be the account's own (a delegated user manager
// creates groups at will), so the walk is bounded in depth, in groups
// visited and in descriptors held: whatever the account builds there costs
// the node a fixed amount and distorts only that account's figures.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"
#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"

namespace cgroup {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory `rel` below the slice's descriptor without following
// a link anywhere on the way and without leaving the slice. Kernels before
// openat2 (5.6) resolve the path plainly: the walk only names directories it
// listed as such, and cgroupfs holds no links.
int openBelow(int slice, const std::string& rel, int flags = kDirFlags) {
  if (rel.empty()) return ::openat(slice, ".", flags);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, slice, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return ::openat(slice, rel.c_str(), flags);
  return static_cast<int>(fd);
}

// Whether the group has no subgroup: a directory's link count is two plus
// its subdirectories on cgroupfs (and tmpfs, ext4); file systems that do not
// count (1) are listed as any other.
bool leafGroup(int slice, const std::string& rel) {
  struct stat st;
  return ::fstatat(slice, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2;
}

// An explicit stack of what is left to visit, so that one directory is open
// at a time (besides the slice's): a group is named by its path below the
// slice and opened when its turn comes. A group's own cgroup.procs is read
// while it is open and kept in its place in the order until its turn.
class Walker {
 public:
  Walker(int slice, std::vector<int64_t>* out, ProcsWalk* stats) : slice_(slice), out_(out), stats_(stats) {}

  void Run() {
    stack_.push_back(Group{"", 0});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (auto* pids = std::get_if<std::vector<int64_t>>(&item)) {
        out_->insert(out_->end(), pids->begin(), pids->end());
        continue;
      }
      const Group& g = std::get<Group>(item);
      pendingGroups_--;
      if (stats_->groups == kMaxWalkGroups) {
        stats_->bounded = true;
        continue;
      }
      if (g.depth > 0 && leafGroup(slice_, g.rel)) {
        visitLeaf(g);
      } else {
        visit(g);
      }
    }
  }

 private:
  struct Group {
    std::string rel;
    size_t depth;
  };
  using Item = std::variant<Group, std::vector<int64_t>>;
  struct Entry {
    std::string name;
    bool dir;
  };

  static bool isDir(int fd, const dirent64* de) {
    if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
    struct stat st;
    return ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // A group without subgroups needs no listing: its cgroup.procs is read
  // by its path, when there is one. Most groups are leaves (an account's
  // sessions and services, and every group of a wide hostile tree), and
  // this spares them half of the system calls.
  void visitLeaf(const Group& g) {
    stats_->groups++;
    int fd = openBelow(slice_, g.rel + "/cgroup.procs", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (text_.Read(fd)) ParseProcs(text_.view(), out_);
    ::close(fd);
  }

  // Lists the group, reads its cgroup.procs and closes it; then pushes its
  // entries so that they come off the stack in byte order of their names.
  void visit(const Group& g) {
    int fd = openBelow(slice_, g.rel);
    if (fd < 0) return;
    stats_->groups++;
    bool procs = list(fd, g);
    std::vector<int64_t> pids;
    if (procs) {
      if (text_.ReadAt(fd, "cgroup.procs", O_NOFOLLOW)) ParseProcs(text_.view(), &pids);
    }
    ::close(fd);
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (procs && !entries_.front().dir) {
      // The usual case, no group named before it: its pids are next anyway.
      out_->insert(out_->end(), pids.begin(), pids.end());
      entries_.erase(entries_.begin());
    }
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
      if (!e->dir) {
        stack_.push_back(std::move(pids));
        continue;
      }
      std::string rel = g.rel.empty() ? std::move(e->name) : g.rel + "/" + e->name;
      stack_.push_back(Group{std::move(rel), g.depth + 1});
      pendingGroups_++;
    }
  }

  // Collects the subdirectories the walk can still visit (up to what is left
  // of the budget, none below the depth limit) and "cgroup.procs"; true when
  // there is a cgroup.procs to read. A listing cut at a bound reads it
  // anyway, since it may not have been reached.
  // The directory is read with getdents64 into a buffer of the walker's:
  // a DIR stream would cost two more system calls and an allocation for
  // every group, and a hostile tree has thousands.
  bool list(int fd, const Group& g) {
    entries_.clear();
    bool procs = false;
    const size_t room = kMaxWalkGroups - std::min(kMaxWalkGroups, stats_->groups + pendingGroups_);
    size_t dirs = 0;
    ssize_t n;
    bool more = true;
    while (more && (n = ::getdents64(fd, buf_, sizeof buf_)) > 0) {
      // cgroupfs (and tmpfs) fill the buffer until the directory ends: a
      // batch with room left for another entry was the last one, and the
      // call that would return nothing is spared (a group's whole listing
      // then takes one call).
      more = sizeof buf_ - static_cast<size_t>(n) < sizeof(dirent64);
      for (ssize_t off = 0; off < n;) {
        const auto* de = reinterpret_cast<const dirent64*>(buf_ + off);
        off += de->d_reclen;
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (!isDir(fd, de)) {
          if (!procs && ::strcmp(name, "cgroup.procs") == 0) {
            entries_.push_back({name, false});
            procs = true;
          }
          continue;
        }
        if (g.depth == kMaxWalkDepth || dirs == room) {
          // A group the walk will not visit: the rest of the listing is not needed.
          stats_->bounded = true;
          if (!procs) entries_.push_back({"cgroup.procs", false});
          return true;
        }
        entries_.push_back({name, true});
        dirs++;
      }
    }
    return procs;
  }

  const int slice_;
  std::vector<int64_t>* out_;
  ProcsWalk* stats_;
  std::vector<Item> stack_;
  size_t pendingGroups_ = 1;    // groups on the stack, the slice's to begin with
  std::vector<Entry> entries_;  // scratch of the group being listed
  alignas(dirent64) char buf_[16384];
  FileText text_;
};

}  // namespace

std::vector<int64_t> Reader::Procs(int64_t uid, ProcsWalk* walk) const {
  std::vector<int64_t> out;
  ProcsWalk stats;
  std::string path = base::JoinPath(Root, SliceRel(uid));
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd >= 0) {
    Walker(fd, &out, &stats).Run();
    ::close(fd);
  }
  if (walk != nullptr) *walk = stats;
  return out;
}

}  // namespace cgroup
