#include "placer/systemd_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

// Writes one pid to cgroup.procs; 0 or the errno of the failed step, with
// `op` naming that step.
int writePid(const std::string& path, int64_t pid, const char** op) {
  *op = "open";
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return errno;
  std::string text = std::to_string(pid);
  *op = "write";
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

}  // namespace

SystemdMover::SystemdMover(std::string cgroupRoot, CommandFn run, std::string hostProc)
    : cgroupRoot_(std::move(cgroupRoot)), run_(std::move(run)), hostProc_(std::move(hostProc)) {}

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
  std::lock_guard lock(mu_);
  std::string dir = ScopeDir(uid);
  if (!isDir(dir)) {
    base::Status s = startScope(ctx, uid, pids);
    if (s || !unitKnown(s.error().message())) return s;
    ctx.WaitFor(kExistsPause);
  }
  return writeProcs(dir, pids);
}

base::Status SystemdMover::writeProcs(const std::string& dir, const std::vector<int64_t>& pids) {
  std::string path = base::JoinPath(dir, "cgroup.procs");
  base::Status first = base::Ok();
  for (int64_t pid : pids) {
    const char* op = "";
    int err = writePid(path, pid, &op);
    // A missing scope or an ended process is nothing to report.
    if (err == 0 || err == ENOENT || err == ESRCH || !first) continue;
    first = std::unexpected(base::PathError(op, path, err));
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
      "call", "--quiet", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))", scope, "fail", "4",
      "Slice", "s", "user-" + std::to_string(uid) + ".slice",
      "Description", "s", "Varnholt LVE: processes of uid " + std::to_string(uid) + " started outside the account slice",
      "Delegate", "b", "true",
      "PIDs", "au", std::to_string(alive.size()),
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
