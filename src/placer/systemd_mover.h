// The daemon's Mover: brings stray processes of one account into a
// transient scope "varnholt-lve-<uid>.scope" inside the account's slice.
// While the scope's cgroup directory exists, pids are written into its
// cgroup.procs; otherwise systemd creates the scope (StartTransientUnit via
// busctl), which moves the processes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "placer/placer.h"

namespace placer {

// Fixed after construction: the cgroup root, whether it is a real cgroup2
// file system, the command function and the host's procfs. `mu_` serialises
// whole moves, so one account's scope is never started twice at once; a Move
// may hold it for the busctl deadline. It also guards `procs_`.
//
// On a real cgroup2 file system the scopes' cgroup.procs stay open between
// moves (at most kMaxOpen of them): a move of a process named by an event
// is then one write, without walking the path twice. A scope that systemd
// removed answers a write with ENODEV; its descriptor is dropped and the
// move starts over as for a new scope.
class SystemdMover : public Mover {
 public:
  // `hostProc` is where live pids are looked up before systemd is asked to
  // move them: always the host's procfs, whatever the placer reads.
  explicit SystemdMover(std::string cgroupRoot, base::CommandFn run = base::RunCommand, std::string hostProc = "/proc");

  // Processes that end before they are moved are skipped without error.
  // Any other write failure is returned once every pid was attempted.
  base::Status Move(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) override;

  static std::string ScopeName(int64_t uid);
  // CgroupRoot/user.slice/user-<uid>.slice/varnholt-lve-<uid>.scope
  std::string ScopeDir(int64_t uid) const;

 private:
  base::Status startScope(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids);
  base::Status writeProcs(int64_t uid, const std::string& dir, const std::vector<int64_t>& pids) REQUIRES(mu_);
  // Writes through a kept descriptor; false when there is none or its scope
  // is gone (then nothing was written).
  bool writeKept(int64_t uid, const std::vector<int64_t>& pids, base::Status* out) REQUIRES(mu_);

  static constexpr size_t kMaxOpen = 256;

  const std::string cgroupRoot_;
  const bool cgroup2_;
  const base::CommandFn run_;
  const std::string hostProc_;
  base::Mutex mu_;
  std::unordered_map<int64_t, base::Fd> procs_ GUARDED_BY(mu_);
};

}  // namespace placer
