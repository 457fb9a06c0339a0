// Desired-state application: the placer's user set, and each managed
// account's slice properties when they changed or drifted.
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/daemon.h"
#include "agent/passwd.h"
#include "base/files.h"
#include "base/quote.h"
#include "limits/drift.h"

namespace agent {

void Daemon::applyDesired(const base::Context& ctx, const std::function<void()>& between) {
  auto [accounts, enabled] = this->accounts();
  std::vector<const report::Account*> managed = managedAccounts(accounts);
  std::vector<int64_t> uids;
  uids.reserve(managed.size());
  for (const auto* a : managed) uids.push_back(a->UID);
  placer_->SetUIDs(uids);
  if (!enabled) return;
  bool any = false;
  for (const auto* a : managed) {
    any |= applyAccount(ctx, *a);
    if (between) between();
  }
  if (any) saveState();
}

// The accounts a pass manages, in list order: uids of hosting accounts, the
// first entry of each uid (a later one with other limits would make every
// pass set the slice twice, back and forth). The others are logged, once per
// pass, which is once per answer; uids below 1000 are skipped silently as
// they always were.
std::vector<const report::Account*> Daemon::managedAccounts(const std::vector<report::Account>& accounts) const {
  std::vector<const report::Account*> out;
  out.reserve(accounts.size());
  std::unordered_set<int64_t> seen;
  for (const auto& a : accounts) {
    if (a.UID < 1000) continue;
    if (!placer::HostingUID(a.UID)) {
      log_.Warn("account not managed: uid outside the hosting range", {{"user", a.Username}, {"uid", a.UID}});
      continue;
    }
    if (!seen.insert(a.UID).second) {
      log_.Warn("account not managed: uid listed before", {{"user", a.Username}, {"uid", a.UID}});
      continue;
    }
    out.push_back(&a);
  }
  return out;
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

}  // namespace agent
