#include "agent/daemon.h"

#include "base/files.h"
#include "store/faultlog.h"

namespace agent {

Daemon::Daemon(std::shared_ptr<config::Config> cfg, const base::Logger& log, report::Client* client,
               sampler::Sampler* sampler, placer::Placer* placer, tasks::Runner* tasks, DaemonDeps deps)
    : cfg_(std::move(cfg)),
      log_(log),
      reader_{cfg_->LVE.CgroupRoot},
      sampler_(sampler),
      placer_(placer),
      client_(client),
      tasks_(tasks),
      deps_(std::move(deps)),
      backlog_(base::JoinPath(cfg_->LVE.StateDir, kBacklogName), log_) {}

std::pair<std::vector<records::Account>, bool> Daemon::accounts() const {
  base::MutexLock lock(mu_);
  return {desired_.Accounts.value_or(std::vector<records::Account>{}), desired_.Enabled};
}

bool Daemon::enabled() const {
  base::MutexLock lock(mu_);
  return desired_.Enabled;
}

std::string Daemon::placement() const {
  base::MutexLock lock(mu_);
  if (cfg_->LVE.DisablePlacement || !desired_.Enabled) return "off";
  return events_ ? "events" : "sweep";
}

void Daemon::setEvents(bool on) {
  base::MutexLock lock(mu_);
  events_ = on;
}

std::chrono::nanoseconds Daemon::nextInterval() const {
  base::MutexLock lock(mu_);
  return next_;
}

size_t Daemon::pendingCount() const { return backlog_.size(); }

std::string Daemon::lastError() const {
  base::MutexLock lock(mu_);
  return lastError_;
}

records::Desired Daemon::desired() const {
  base::MutexLock lock(mu_);
  return desired_;
}

std::unordered_map<int64_t, std::string> Daemon::applied() const {
  base::MutexLock lock(mu_);
  return applied_;
}

std::string Daemon::serviceStatus() const {
  const std::string mode = placement();
  base::MutexLock lock(mu_);
  size_t n = desired_.Accounts ? desired_.Accounts->size() : 0;
  std::string s = std::to_string(n) + " account(s), placement " + mode + ", ";
  if (!lastError_.empty()) {
    // One line of bounded length: the controller's text may hold anything.
    std::string err = lastError_.substr(0, 160);
    for (char& c : err)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    s += "last report failed: " + err;
  } else if (lastOK_.IsZero()) {
    s += "no report yet";
  } else {
    s += "last report ok at " + base::FormatRFC3339Millis(lastOK_);
  }
  if (notInForce_ > 0) s += ", limits not in force for " + std::to_string(notInForce_) + " account(s)";
  return s;
}

std::string Daemon::statePath() const { return store::StatePath(cfg_->LVE.StateDir); }

std::string Daemon::faultLogPath() const { return store::FaultLogPath(cfg_->LVE.StateDir); }

}  // namespace agent
