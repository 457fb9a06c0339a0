/*
 * Wires the daemon together from its configuration and collaborators, and answers short questions
 * about its state. Each query holds mu_ just long enough to copy what it returns, so the caller
 * works on the copy without the lock. What ServiceStatus prints is drawn from the same guarded
 * fields, with the placement mode taken from Placement.
 */
#include "agent/daemon.h"

#include "store/paths.h"

namespace agent {

// Members are built in the order the class declares them, so cfg_ and deps_ already hold the moved
// arguments when the later initialisers take paths from them; cfg and deps themselves are empty by
// then.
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
      windows_(cfg_->LVE.StateDir, log_, sampler_),
      // Durable: after a power loss an empty state would leave the node with
      // no limits until the controller answers, and would apply every
      // account again.
      stateFile_(log_, {.path = store::StatePath(cfg_->LVE.StateDir),
                        .what = "state",
                        .durability = OutputFile::Durability::kDurable}),
      statusFile_(log_, {.path = deps_.statusPath, .what = "status file", .makeDir = true}),
      // Beside the status file, whose tick made its directory.
      enforcementFile_(log_,
                       {.path = store::EnforcementPath(deps_.statusPath), .what = "enforcement file", .makeDir = true}),
      faultLog_(log_, {.path = store::FaultLogPath(cfg_->LVE.StateDir), .what = "fault snapshots"}) {}

// An absent account list comes back as an empty one, so a caller cannot tell the two apart.
std::pair<std::vector<records::Account>, bool> Daemon::accounts() const {
  base::MutexLock lock(mu_);
  return {desired_.Accounts.value_or(std::vector<records::Account>{}), desired_.Enabled};
}

bool Daemon::enabled() const {
  base::MutexLock lock(mu_);
  return desired_.Enabled;
}

// The configuration switch and a disabled state both win over events_, which may still be true
// then.
std::string Daemon::Placement() const {
  base::MutexLock lock(mu_);
  if (cfg_->LVE.DisablePlacement || !desired_.Enabled) return "off";
  return events_ ? "events" : "sweep";
}

void Daemon::setEvents(bool on) {
  base::MutexLock lock(mu_);
  events_ = on;
}

std::chrono::nanoseconds Daemon::NextInterval() const {
  base::MutexLock lock(mu_);
  return next_;
}

std::string Daemon::LastError() const {
  base::MutexLock lock(mu_);
  return lastError_;
}

records::Desired Daemon::Desired() const {
  base::MutexLock lock(mu_);
  return desired_;
}

// If a username occurs twice, the later entry's limits stay.
std::unordered_map<std::string, records::Limits> Daemon::limitsByName() const {
  std::unordered_map<std::string, records::Limits> limits;
  base::MutexLock lock(mu_);
  if (desired_.Accounts)
    for (const auto& a : *desired_.Accounts) limits[a.Username] = a.Limits;
  return limits;
}

// Placement takes mu_ itself, so it is asked before the lock here; called under the lock it would
// wait for its own thread. The mode may therefore be a moment older than the rest of the line.
std::string Daemon::ServiceStatus() const {
  const std::string mode = Placement();
  base::MutexLock lock(mu_);
  size_t n = desired_.Accounts ? desired_.Accounts->size() : 0;
  std::string s = std::to_string(n) + " account(s), placement " + mode + ", ";
  if (!lastError_.empty()) {
    // One line of bounded length: the controller's text may hold anything.
    std::string err = lastError_.substr(0, 160);
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters.
    for (char& c : err)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    s += "last report failed: " + err;
  } else if (lastOK_.IsZero()) {
    s += "no report yet";
  } else {
    s += "last report ok at " + base::FormatRFC3339Millis(lastOK_);
  }
  // Added after any of the three report outcomes.
  if (notInForce_ > 0) s += ", limits not in force for " + std::to_string(notInForce_) + " account(s)";
  return s;
}

}  // namespace agent
