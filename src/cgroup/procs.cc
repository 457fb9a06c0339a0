// The member processes of a slice: a bounded depth-first walk of its
// subtree. The subtree may be the account's own (a delegated user manager
// creates groups at will), so the walk is bounded in depth, in groups
// visited and in descriptors held: whatever the account builds there costs
// the node a fixed amount and distorts only that account's figures.
//
// Every group is opened by its name relative to its parent's descriptor, so
// no path handed to the kernel is longer than one name (plus
// "/cgroup.procs"), however deep the tree: a chain of long names cannot hide
// a group behind ENAMETOOLONG.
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

#include "base/fd.h"
#include "base/files.h"
#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"

namespace cgroup {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// Opens `rel` (a name, or a name and "/cgroup.procs") below dir without
// following a link and without crossing into another mount: a bind mount
// of one account's slice inside another's would make the other count its
// processes. Kernels before openat2 (5.6) open each component with
// O_NOFOLLOW instead.
int openBelow(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  size_t slash = rel.find('/');
  if (slash == std::string::npos) return ::openat(dir, rel.c_str(), flags);
  base::Fd first(::openat(dir, rel.substr(0, slash).c_str(), kDirFlags));
  return first.valid() ? ::openat(first.get(), rel.c_str() + slash + 1, flags) : -1;
}

// Whether the group has no subgroup: a directory's link count is two plus
// its subdirectories on cgroupfs (and tmpfs, ext4); file systems that do not
// count (1) are listed as any other.
bool leafGroup(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2;
}

// An explicit stack of what is left to visit, so that few directories are
// open at a time: the slice's, the last group listed (the parent of the
// groups that follow it) and the one being opened. A group is a node naming
// its parent; when its parent is no longer open, the parent is opened again
// level by level from the slice, each level counting against the budget. A
// group's own cgroup.procs is read while it is open and kept in its place in
// the order until its turn.
class Walker {
 public:
  Walker(int slice, size_t maxGroups, std::vector<int64_t>* out, ProcsWalk* stats)
      : slice_(slice), max_(std::min(maxGroups, kMaxWalkGroups)), out_(out), stats_(stats) {
    nodes_.push_back(Node{"", 0, 0});
  }

  void Run() {
    stack_.push_back(size_t{0});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (auto* pids = std::get_if<std::vector<int64_t>>(&item)) {
        out_->insert(out_->end(), pids->begin(), pids->end());
        continue;
      }
      const size_t g = std::get<size_t>(item);
      pendingGroups_--;
      if (spent() >= max_) {
        stats_->bounded = true;
        continue;
      }
      if (g == 0) {
        visit(g, slice_);
        continue;
      }
      int parent = parentFd(nodes_[g].parent);
      if (parent < 0) continue;
      if (leafGroup(parent, nodes_[g].name))
        visitLeaf(g, parent);
      else
        visit(g, openChecked(parent, nodes_[g].name));
    }
    stats_->cost = spent();
  }

 private:
  struct Node {
    std::string name;
    size_t parent;
    size_t depth;
  };
  using Item = std::variant<size_t, std::vector<int64_t>>;
  struct Entry {
    std::string name;
    bool dir;
  };

  size_t spent() const { return stats_->groups + reopened_; }

  // An open that failed for another reason than the group being gone (a
  // path too long, another mount, a link, no descriptors left) leaves
  // processes out: the walk is cut.
  void noteFailure() {
    if (errno != ENOENT) stats_->bounded = true;
  }

  // The descriptor of node p, which the walk has visited: the slice's, the
  // open one, or p opened again level by level from the slice.
  int parentFd(size_t p) {
    if (p == 0) return slice_;
    if (p == open_) return openFd_.get();
    std::vector<size_t> chain;
    for (size_t n = p; n != 0; n = nodes_[n].parent) chain.push_back(n);
    openFd_.Reset();
    open_ = 0;
    base::Fd at;
    for (auto n = chain.rbegin(); n != chain.rend(); ++n) {
      reopened_++;
      base::Fd next(openBelow(at.valid() ? at.get() : slice_, nodes_[*n].name, kDirFlags));
      if (!next.valid()) {
        noteFailure();
        return -1;
      }
      at = std::move(next);
    }
    openFd_ = std::move(at);
    open_ = p;
    return openFd_.get();
  }

  int openChecked(int parent, const std::string& name) {
    int fd = openBelow(parent, name, kDirFlags);
    if (fd < 0) noteFailure();
    return fd;
  }

  static bool isDir(int fd, const dirent64* de) {
    if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
    struct stat st;
    return ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // A group without subgroups needs no listing: its cgroup.procs is read
  // by its name, when there is one. Most groups are leaves (an account's
  // sessions and services, and every group of a wide hostile tree), and
  // this spares them half of the system calls.
  void visitLeaf(size_t g, int parent) {
    stats_->groups++;
    int fd = openBelow(parent, nodes_[g].name + "/cgroup.procs", kFileFlags);
    if (fd < 0) {
      noteFailure();
      return;
    }
    if (text_.Read(fd)) ParseProcs(text_.view(), out_);
    ::close(fd);
  }

  // Lists the group, reads its cgroup.procs and keeps it open as the parent
  // of the groups that follow; then pushes its entries so that they come off
  // the stack in byte order of their names.
  void visit(size_t g, int fd) {
    if (fd < 0) return;
    base::Fd owned(g == 0 ? -1 : fd);
    stats_->groups++;
    bool procs = list(fd, g);
    std::vector<int64_t> pids;
    if (procs) {
      if (text_.ReadAt(fd, "cgroup.procs", O_NOFOLLOW)) ParseProcs(text_.view(), &pids);
    }
    if (g != 0) {
      openFd_ = std::move(owned);
      open_ = g;
    }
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
      nodes_.push_back(Node{std::move(e->name), g, nodes_[g].depth + 1});
      stack_.push_back(nodes_.size() - 1);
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
  bool list(int fd, size_t g) {
    entries_.clear();
    bool procs = false;
    const size_t room = max_ - std::min(max_, spent() + pendingGroups_);
    const size_t depth = nodes_[g].depth;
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
        if (depth == kMaxWalkDepth || dirs == room) {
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
  const size_t max_;
  std::vector<int64_t>* out_;
  ProcsWalk* stats_;
  std::vector<Node> nodes_;  // every group named so far; 0 is the slice
  std::vector<Item> stack_;
  size_t pendingGroups_ = 1;    // groups on the stack, the slice's to begin with
  size_t reopened_ = 0;         // levels opened again to reach a parent
  base::Fd openFd_;             // the last group listed, or a parent opened again
  size_t open_ = 0;             // its node (0: none)
  std::vector<Entry> entries_;  // scratch of the group being listed
  alignas(dirent64) char buf_[16384];
  FileText text_;
};

}  // namespace

std::vector<int64_t> Reader::Procs(int64_t uid, ProcsWalk* walk, size_t maxGroups) const {
  std::vector<int64_t> out;
  ProcsWalk stats;
  std::string path = base::JoinPath(Root, SliceRel(uid));
  base::Fd fd(::open(path.c_str(), kDirFlags));
  if (fd.valid()) {
    Walker(fd.get(), maxGroups, &out, &stats).Run();
  } else if (errno != ENOENT) {
    stats.bounded = true;
  }
  if (walk != nullptr) *walk = stats;
  return out;
}

}  // namespace cgroup
