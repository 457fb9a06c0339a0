// Desired-state application: the placer's user set, and each managed
// account's slice properties when they changed or drifted.
#include <fstream>

#include "base/files.h"
#include "base/quote.h"
#include "cmd/daemon.h"
#include "cmd/passwd.h"
#include "limits/drift.h"

namespace cmd {

void Daemon::applyDesired(const base::Context& ctx) {
  auto [accounts, enabled] = this->accounts();
  std::vector<int64_t> uids;
  uids.reserve(accounts.size());
  for (const auto& a : accounts) uids.push_back(a.UID);
  placer_->SetUIDs(uids);
  if (!enabled) return;
  bool any = false;
  for (const auto& a : accounts) {
    if (a.UID < 1000) continue;
    any |= applyAccount(ctx, a);
  }
  if (any) saveState();
}

// Applies one account when its key changed or its slice drifted; true when
// something was applied.
bool Daemon::applyAccount(const base::Context& ctx, const report::Account& a) {
  auto props = limits::Properties(a.Limits, cfg_->IODevice);
  std::string key = limits::Key(props);
  bool changed;
  {
    base::MutexLock lock(mu_);
    auto it = applied_.find(a.UID);
    changed = (it == applied_.end() ? std::string() : it->second) != key;
  }
  std::string reason = "limits changed";
  if (!changed) {
    cgroup::Counters c = reader_.Read(a.UID);
    std::optional<std::map<std::string, uint64_t>> ioMax;
    if (!devNum_.empty()) ioMax = reader_.IOMax(a.UID, devNum_);
    // An idle slice holds no limit files under systemd; judge drift only
    // while processes run in it.
    reason = limits::Drift(ioMax, a.Limits, devNum_, c, c.Exists && reader_.Populated(a.UID));
    if (reason.empty()) return false;
  }
  if (auto st = limits::Apply(ctx, deps_.systemctl, a.UID, props); !st) {
    log_.Warn("apply limits failed", {{"user", a.Username}, {"err", st.error()}});
    return false;
  }
  log_.Info("limits applied", {{"user", a.Username}, {"reason", reason}});
  base::MutexLock lock(mu_);
  applied_[a.UID] = key;
  return true;
}

void Daemon::resolveUIDs(std::vector<report::Account>& accounts) const {
  bool need = false;
  for (const auto& a : accounts) need |= a.UID <= 0;
  if (!need) return;
  auto data = base::ReadFile(deps_.passwdPath);
  if (!data) return;
  auto uids = PasswdUIDs(*data);
  for (auto& a : accounts) {
    if (a.UID > 0) continue;
    if (auto it = uids.find(a.Username); it != uids.end()) a.UID = it->second;
  }
}

}  // namespace cmd
