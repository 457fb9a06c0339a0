// The daemon's Mover: brings stray processes of one account into a
// transient scope "varnholt-lve-<uid>.scope" inside the account's slice.
// While the scope's cgroup directory exists, pids are written into its
// cgroup.procs; otherwise systemd creates the scope (StartTransientUnit via
// busctl), which moves the processes itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/exec.h"
#include "placer/placer.h"

namespace placer {

using CommandFn = std::function<base::CommandResult(const base::Context&, const std::string&,
                                                    const std::vector<std::string>&)>;

// Fixed after construction: the cgroup root, the command function and the
// host's procfs. `mu_` serialises whole moves, so one account's scope is
// never started twice at once; a Move may hold it for the busctl deadline.
class SystemdMover : public Mover {
 public:
  // `hostProc` is where live pids are looked up before systemd is asked to
  // move them: always the host's procfs, whatever the placer reads.
  explicit SystemdMover(std::string cgroupRoot, CommandFn run = base::RunCommand, std::string hostProc = "/proc");

  // Processes that end before they are moved are skipped without error.
  // Any other write failure is returned once every pid was attempted.
  base::Status Move(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) override;

  static std::string ScopeName(int64_t uid);
  // CgroupRoot/user.slice/user-<uid>.slice/varnholt-lve-<uid>.scope
  std::string ScopeDir(int64_t uid) const;

 private:
  base::Status startScope(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids);
  base::Status writeProcs(const std::string& dir, const std::vector<int64_t>& pids);

  const std::string cgroupRoot_;
  const CommandFn run_;
  const std::string hostProc_;
  std::mutex mu_;
};

}  // namespace placer
