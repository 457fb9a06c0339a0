// Desired-state application: the placer's user set, and each managed
// account's slice properties when they changed or drifted.
#include <chrono>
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
  std::vector<const records::Account*> managed = managedAccounts(accounts, true);
  placeUsers(managed);
  if (enabled) {
    size_t unsaved = 0;
    auto saved = std::chrono::steady_clock::now();
    for (const auto* a : managed) {
      // A stop ends the pass here: the accounts not tried are no failures,
      // and what was applied is saved below.
      if (ctx.Done()) break;
      unsaved += applyAccount(ctx, *a) ? 1 : 0;
      if (unsaved >= kSaveEveryApplied || (unsaved > 0 && std::chrono::steady_clock::now() - saved >= kSavePeriod)) {
        saveState();
        unsaved = 0;
        saved = std::chrono::steady_clock::now();
      }
      if (between) between();
    }
    if (unsaved > 0) saveState();
  }
  // What the pass found, at once: the next tick would only repeat it later.
  writeEnforcement(enforcementSnapshot(base::Now(), accounts, enabled));
}

void Daemon::placeUsers() {
  auto accounts = this->accounts().first;
  placeUsers(managedAccounts(accounts, false));
}

// The uids of the managed accounts; the placer keeps those of hosting
// accounts.
void Daemon::placeUsers(const std::vector<const records::Account*>& managed) {
  std::vector<int64_t> uids;
  uids.reserve(managed.size());
  for (const auto* a : managed) uids.push_back(a->UID);
  placer_->SetUIDs(uids);
}

// The accounts a pass manages, in list order: uids of hosting accounts with
// a name a Linux account can have, the first entry of each uid (a later one
// with other limits would make every pass set the slice twice, back and
// forth). The others are logged, once per
// pass, which is once per answer; uids from 1 to 999 are skipped silently as
// they always were. An unresolved uid (0 or less) is also neither sampled
// nor limited: its slice would be root's own.
std::vector<const records::Account*> Daemon::managedAccounts(const std::vector<records::Account>& accounts,
                                                             bool warn) const {
  std::vector<const records::Account*> out;
  out.reserve(accounts.size());
  std::unordered_set<int64_t> seen;
  auto skip = [&](const char* msg, const records::Account& a) {
    if (warn) log_.Warn(msg, {{"user", a.Username}, {"uid", a.UID}});
  };
  for (const auto& a : accounts) {
    if (a.UID <= 0) {
      skip("account not sampled: username not in /etc/passwd", a);
      continue;
    }
    if (a.UID < 1000) continue;
    if (!PossibleUsername(a.Username)) {
      // Logged cut: the name may be megabytes of a controller's making.
      if (warn)
        log_.Warn("account not managed: username no Linux account can have",
                  {{"user", base::Cut(a.Username, 64)}, {"uid", a.UID}});
      continue;
    }
    if (!placer::HostingUID(a.UID)) {
      skip("account not managed: uid outside the hosting range", a);
      continue;
    }
    if (!seen.insert(a.UID).second) {
      skip("account not managed: uid listed before", a);
      continue;
    }
    out.push_back(&a);
  }
  return out;
}

// Applies one account when its key changed or its slice drifted; true when
// something was applied.
bool Daemon::applyAccount(const base::Context& ctx, const records::Account& a) {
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
    if (reason.empty()) {
      // Set before and found as set (or not judged on an idle slice, where
      // systemd sets them as processes arrive).
      noteEnforcement(a.UID, key, Found::kConfirmed, "", base::Now());
      return false;
    }
  }
  if (auto st = limits::Apply(ctx, deps_.systemctl, a.UID, props); !st) {
    log_.Warn("apply limits failed", {{"user", a.Username}, {"err", st.error()}});
    noteEnforcement(a.UID, key, Found::kFailed, st.error().message(), base::Now());
    return false;
  }
  log_.Info("limits applied", {{"user", a.Username}, {"reason", reason}});
  noteEnforcement(a.UID, key, Found::kSet, "", base::Now());
  base::MutexLock lock(mu_);
  applied_[a.UID] = key;
  return true;
}

void Daemon::resolveUIDs(std::vector<records::Account>& accounts) const {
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
