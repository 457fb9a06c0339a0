/*
 * Sets up the daemon record and gives other code its view of the guarded state. The getters copy
 * under mu_ and release it on return, so callers work on a snapshot that may already be outdated.
 */
#include "cmd/daemon.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/files.h"

namespace cmd {

// Asks glibc to hand free heap memory back to the system; with other C libraries it does nothing.
void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// reader_ reads cfg_, not the moved-from parameter, which relies on cfg_ being declared first. The
// logger and the raw pointers are not owned and must outlive the daemon.
Daemon::Daemon(std::shared_ptr<config::Config> cfg, const base::Logger& log, report::Client* client,
               sampler::Sampler* sampler, placer::Placer* placer, tasks::Runner* tasks, DaemonDeps deps)
    : cfg_(std::move(cfg)),
      log_(log),
      reader_{cfg_->LVE.CgroupRoot},
      sampler_(sampler),
      placer_(placer),
      client_(client),
      tasks_(tasks),
      deps_(std::move(deps)) {}

std::pair<std::vector<report::Account>, bool> Daemon::accounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {desired_.Accounts.value_or(std::vector<report::Account>{}), desired_.Enabled};
}

bool Daemon::enabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return desired_.Enabled;
}

std::string Daemon::placement() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Reads the flag directly: calling enabled() here would lock the non-recursive mu_ twice.
  if (cfg_->LVE.DisablePlacement || !desired_.Enabled) return "off";
  return events_ ? "events" : "sweep";
}

void Daemon::setEvents(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  events_ = on;
}

std::chrono::nanoseconds Daemon::nextInterval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_;
}

size_t Daemon::pendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

std::string Daemon::lastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

report::Desired Daemon::desired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return desired_;
}

std::unordered_map<int64_t, std::string> Daemon::applied() const {
  std::lock_guard<std::mutex> lock(mu_);
  return applied_;
}

std::string Daemon::statePath() const { return base::JoinPath(cfg_->LVE.StateDir, "lve-state.json"); }

}  // namespace cmd
