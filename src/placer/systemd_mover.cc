#include "placer/systemd_mover.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "cgroup/cgroup.h"

namespace placer {

namespace {

constexpr auto kBusctlTimeout = std::chrono::seconds(10);
// systemd knows the unit but its directory may not be there yet.
constexpr auto kExistsPause = std::chrono::milliseconds(100);

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isCgroup2(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

base::Fd openProcs(const std::string& path) {
  return base::Fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
}

// Writes one pid; 0 or the errno.
//
// Not guarded: the pid was checked (owner and cgroup) by the placer before
// it came here, and by the time it is written it may name another process.
// That takes a full wrap of the pid space inside the check-to-write window
// (up to about 10 s while another move waits on busctl), and the process
// that takes the number would have to be started at that moment. Moving by
// pidfd would close it; cgroup.procs only takes numbers.
int writePid(int fd, int64_t pid) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, pid).ptr;
  ssize_t n;
  do {
    n = ::write(fd, text, static_cast<size_t>(end - text));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

// A missing scope or an ended process is nothing to report.
bool ignorable(int err) { return err == 0 || err == ENOENT || err == ESRCH; }

}  // namespace

SystemdMover::SystemdMover(std::string cgroupRoot, base::CommandFn run, std::string hostProc)
    : cgroupRoot_(std::move(cgroupRoot)),
      cgroup2_(isCgroup2(cgroupRoot_)),
      run_(std::move(run)),
      hostProc_(std::move(hostProc)) {}

std::string SystemdMover::ScopeName(int64_t uid) { return "varnholt-lve-" + std::to_string(uid) + ".scope"; }

std::string SystemdMover::ScopeDir(int64_t uid) const {
  return base::JoinPath(base::JoinPath(cgroupRoot_, cgroup::SliceRel(uid)), ScopeName(uid));
}

// Whether busctl failed because systemd already has the unit. systemd 252
// words that "Unit NAME was already loaded or has a fragment file."; the
// D-Bus error behind it is UnitExists, which other versions print as
// "... already exists".
static bool unitKnown(const std::string& message) {
  return message.find("exists") != std::string::npos || message.find("already loaded") != std::string::npos;
}

base::Status SystemdMover::Move(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) {
  base::MutexLock lock(mu_);
  if (base::Status kept; writeKept(uid, pids, &kept)) return kept;
  std::string dir = ScopeDir(uid);
  if (!isDir(dir)) {
    base::Status s = startScope(ctx, uid, pids);
    if (s || !unitKnown(s.error().message())) return s;
    ctx.WaitFor(kExistsPause);
  }
  return writeProcs(uid, dir, pids);
}

bool SystemdMover::writeKept(int64_t uid, const std::vector<int64_t>& pids, base::Status* out) {
  auto it = procs_.find(uid);
  if (it == procs_.end()) return false;
  *out = base::Ok();
  for (size_t i = 0; i < pids.size(); i++) {
    int err = writePid(it->second.get(), pids[i]);
    if (err == ENODEV && i == 0) {
      procs_.erase(it);
      return false;
    }
    if (!ignorable(err) && *out)
      *out = std::unexpected(base::PathError("write", base::JoinPath(ScopeDir(uid), "cgroup.procs"), err));
  }
  return true;
}

base::Status SystemdMover::writeProcs(int64_t uid, const std::string& dir, const std::vector<int64_t>& pids) {
  std::string path = base::JoinPath(dir, "cgroup.procs");
  base::Status first = base::Ok();
  base::Fd fd;
  for (int64_t pid : pids) {
    // A plain file standing in for cgroup.procs (tests, the demo node) is
    // opened afresh for each pid, so that it holds the last one written.
    if (!fd.valid() || !cgroup2_) fd = openProcs(path);
    const char* op = "open";
    int err = fd.valid() ? (op = "write", writePid(fd.get(), pid)) : errno;
    if (!ignorable(err) && first) first = std::unexpected(base::PathError(op, path, err));
  }
  if (cgroup2_ && fd.valid()) {
    if (procs_.size() >= kMaxOpen) procs_.clear();
    procs_[uid] = std::move(fd);
  }
  return first;
}

base::Status SystemdMover::startScope(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) {
  std::vector<std::string> alive;
  for (int64_t pid : pids) {
    std::string p = std::to_string(pid);
    if (exists(base::JoinPath(hostProc_, p))) alive.push_back(std::move(p));
  }
  if (alive.empty()) return base::Ok();

  std::string scope = ScopeName(uid);
  std::vector<std::string> args = {
      "call",
      "--quiet",
      "org.freedesktop.systemd1",
      "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager",
      "StartTransientUnit",
      "ssa(sv)a(sa(sv))",
      scope,
      "fail",
      "4",
      "Slice",
      "s",
      "user-" + std::to_string(uid) + ".slice",
      "Description",
      "s",
      "Varnholt LVE: processes of uid " + std::to_string(uid) + " started outside the account slice",
      "Delegate",
      "b",
      "true",
      "PIDs",
      "au",
      std::to_string(alive.size()),
  };
  args.insert(args.end(), alive.begin(), alive.end());
  args.push_back("0");

  base::Context deadline = ctx.WithTimeout(kBusctlTimeout);
  base::CancelGuard release(deadline);
  base::CommandResult r = run_(deadline, "busctl", args);
  if (r.status) return base::Ok();
  return base::Fail("StartTransientUnit " + scope + ": " + r.status.error().message() + ": " +
                    std::string(base::TrimSpace(r.output)));
}

}  // namespace placer
