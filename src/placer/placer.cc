#include "placer/placer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/lines.h"
#include "base/quote.h"
#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"

namespace placer {

namespace {

// A status line this long is not one the kernel wrote; reading stops there.
constexpr size_t kMaxLine = 64 * 1024;
// Moves kept for TakeMoves between two calls; beyond, every listing is stale.
constexpr size_t kMovesKept = 4096;

// "<pid>/<file>" relative to the procfs directory, in a stack buffer ("<pid>/"
// for the directory itself).
struct PidPath {
  char buf[48];
  PidPath(int64_t pid, const char* file) {
    auto r = std::to_chars(buf, buf + 24, pid);
    *r.ptr++ = '/';
    std::strcpy(r.ptr, file);
  }
};

struct UIDs {
  int64_t real = 0;
  int64_t effective = 0;
  int64_t saved = 0;
};

// Real, effective and saved uid from the first "Uid:" line of the pid's status.
bool uidsOf(cgroup::FileText& text, int procfd, int64_t pid, UIDs* out) {
  return text.ReadRecordAt(procfd, PidPath(pid, "status").buf) &&
         parseUIDs(text.view(), &out->real, &out->effective, &out->saved);
}

// The unified hierarchy's path ("0::" line) from the pid's cgroup file.
bool cgroupOf(cgroup::FileText& text, int procfd, int64_t pid, std::string_view* out) {
  return text.ReadRecordAt(procfd, PidPath(pid, "cgroup").buf) && parseCgroup(text.view(), out);
}

base::Fd openDir(const std::string& path) { return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

bool parsePid(const char* name, int64_t* pid) {
  size_t n = std::strlen(name);
  if (n == 0 || !std::all_of(name, name + n, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return base::ParseInt64(std::string_view(name, n), pid);
}

// The order of pids in a group is the order of their names as text ("10"
// before "9"), the listing order callers and logs are used to.
bool textLess(int64_t a, int64_t b) {
  char x[24], y[24];
  *std::to_chars(x, x + 23, a).ptr = 0;
  *std::to_chars(y, y + 23, b).ptr = 0;
  return std::strcmp(x, y) < 0;
}

std::string pidList(const std::vector<int64_t>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); i++) {
    if (i > 0) s += ' ';
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

}  // namespace

bool parseUIDs(std::string_view status, int64_t* real, int64_t* effective, int64_t* saved) {
  for (std::string_view line : base::Lines(status)) {
    if (line.size() >= kMaxLine) return false;
    if (line.starts_with("Uid:")) {
      auto f = base::Fields(line.substr(4));
      if (f.size() < 2 || !base::ParseInt64(f[0], real) || !base::ParseInt64(f[1], effective)) return false;
      *saved = *real;
      return f.size() < 3 || base::ParseInt64(f[2], saved);
    }
  }
  return false;
}

bool parseCgroup(std::string_view text, std::string_view* path) {
  for (std::string_view line : base::Lines(text)) {
    if (line.starts_with("0::")) {
      *path = line.substr(3);
      return true;
    }
  }
  return false;
}

// The slice name must end at a separator, so user-1001.slice2 is not
// user-1001.slice.
bool insideSlice(std::string_view path, int64_t uid) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::string rel = cgroup::SliceRel(uid);
  return path.starts_with(rel) && (path.size() == rel.size() || path[rel.size()] == '/');
}

bool HostingUID(int64_t uid) {
  constexpr int64_t kNobody = 65534, kDynamicFirst = 61184, kDynamicLast = 65519, kMax = 2147483647;
  if (uid < 1000 || uid > kMax || uid == kNobody) return false;
  return uid < kDynamicFirst || uid > kDynamicLast;
}

Mover::~Mover() = default;

Placer::Placer(std::string procRoot, Mover& mover, const base::Logger& log, int64_t self)
    : procRoot_(std::move(procRoot)), procDir_(openDir(procRoot_)), mover_(mover), log_(log), self_(self) {}

void Placer::SetUIDs(const std::vector<int64_t>& uids) {
  std::unordered_set<int64_t> next;
  for (int64_t u : uids)
    if (HostingUID(u)) next.insert(u);
  base::WriterLock lock(mu_);
  uids_.swap(next);
}

bool Placer::managed(int64_t uid) const {
  base::ReaderLock lock(mu_);
  return uids_.contains(uid);
}

int64_t Placer::Check(int64_t pid, const cgroup::Membership* members) const {
  if (procDir_.valid()) return checkAt(procDir_.get(), pid, members);
  base::Fd proc = openDir(procRoot_);
  if (!proc.valid()) return 0;
  return checkAt(proc.get(), pid, members);
}

int64_t Placer::checkAt(int procfd, int64_t pid, const cgroup::Membership* members) const {
  if (pid == self_ || pid <= 1) return 0;
  if (members != nullptr) {
    // One stat instead of two files: a managed owner is the effective uid,
    // and its slice listed the process, so the answer below would be 0.
    char name[24];
    *std::to_chars(name, name + 23, pid).ptr = 0;
    struct stat st;
    if (::fstatat(procfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        members->Lists(static_cast<int64_t>(st.st_uid), pid) && managed(static_cast<int64_t>(st.st_uid)))
      return 0;
  }
  cgroup::FileText text;
  UIDs ids;
  if (!uidsOf(text, procfd, pid, &ids)) return 0;
  // Root code that took on an account's effective uid for a while (a mail
  // delivery agent, an FTP server) keeps 0 as its real uid: with seteuid its
  // saved uid stays 0, with setreuid the saved uid becomes the account's,
  // and either way it may become root again. It serves every account and
  // stays where it is; so does an account's set-user-id program run by
  // root, which the kernel shows alike.
  if (ids.real == 0) return 0;
  int64_t uid;
  if (managed(ids.effective)) {
    uid = ids.effective;
  } else if (managed(ids.real)) {
    uid = ids.real;
  } else {
    return 0;  // the common case: cgroup is never read for other users
  }
  std::string_view path;
  if (!cgroupOf(text, procfd, pid, &path) || insideSlice(path, uid)) return 0;
  return uid;
}

uint64_t Placer::Sweep(const base::Context& ctx, const cgroup::Membership* members) {
  base::Fd fd = openDir(procRoot_);
  if (!fd.valid()) return 0;
  int procfd = fd.get();
  DIR* dir = ::fdopendir(fd.release());
  if (dir == nullptr) {
    ::close(procfd);
    return 0;
  }
  Groups groups;
  while (const dirent* e = ::readdir(dir)) {
    int64_t pid;
    if (!parsePid(e->d_name, &pid)) continue;
    if (int64_t uid = checkAt(procfd, pid, members)) groups[uid].push_back(pid);
  }
  ::closedir(dir);
  for (auto& [uid, pids] : groups) std::sort(pids.begin(), pids.end(), textLess);
  return move(ctx, groups);
}

void Placer::Handle(const base::Context& ctx, int64_t pid) {
  if (int64_t uid = Check(pid)) move(ctx, Groups{{uid, {pid}}});
}

uint64_t Placer::move(const base::Context& ctx, const Groups& groups) {
  uint64_t count = 0;
  for (const auto& [uid, pids] : groups) {
    base::Status s = mover_.Move(ctx, uid, pids);
    {
      base::WriterLock lock(mu_);
      for (int64_t pid : pids) {
        if (moves_.pids.size() == kMovesKept) {
          moves_.overflow = true;
          break;
        }
        moves_.pids.emplace_back(uid, pid);
      }
    }
    if (!s) {
      log_.Warn("move into slice failed", {{"uid", uid}, {"pids", pidList(pids)}, {"err", s.error()}});
      continue;
    }
    if (log_.Enabled(base::Level::kDebug)) log_.Debug("moved into slice", {{"uid", uid}, {"pids", pidList(pids)}});
    count += pids.size();
  }
  base::WriterLock lock(mu_);
  moved_ += count;
  return count;
}

Placer::Moves Placer::TakeMoves() {
  base::WriterLock lock(mu_);
  return std::exchange(moves_, {});
}

uint64_t Placer::MovedCount() const {
  base::ReaderLock lock(mu_);
  return moved_;
}

}  // namespace placer
