// Whether the limits asked for are the limits in force: what each pass
// found per account, and the file the operator's commands read it from.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/daemon.h"
#include "base/files.h"
#include "limits/limits.h"

namespace agent {

void Daemon::noteEnforcement(int64_t uid, const std::string& key, Found found, const std::string& err,
                             const base::Time& now) {
  base::MutexLock lock(mu_);
  Enforced& rec = enforced_[uid];
  const bool wasInForce = rec.e.State == store::kApplied;
  // `since`: when the limits were set or first found in force, or when the
  // trouble began (a failure after pending or a failure keeps that time).
  bool restart = rec.e.State.empty();
  switch (found) {
    case Found::kSet: restart = true; break;
    case Found::kConfirmed: restart |= !wasInForce || rec.key != key; break;
    case Found::kFailed: restart |= wasInForce; break;
  }
  if (restart) rec.e.Since = now.UTC();
  rec.key = key;
  rec.e.UID = uid;
  rec.e.State = found == Found::kFailed ? store::kFailed : store::kApplied;
  rec.e.Checked = now.UTC();
  rec.e.Error = found == Found::kFailed ? err : "";
}

store::EnforcementFile Daemon::enforcementSnapshot(const base::Time& now, const std::vector<records::Account>& accounts,
                                                   bool enabled) {
  store::EnforcementFile ef;
  ef.Updated = now.UTC();
  ef.Enabled = enabled;
  std::vector<std::pair<const records::Account*, std::string>> keyed;
  if (enabled)
    for (const auto* a : managedAccounts(accounts, false))
      keyed.emplace_back(a, limits::Key(limits::Properties(a->Limits, cfg_->IODevice)));
  base::MutexLock lock(mu_);
  for (const auto& [a, key] : keyed) {
    Enforced& rec = enforced_[a->UID];
    if (rec.key != key || rec.e.State.empty()) {
      // Limits no pass has judged yet. Not in force since they were asked
      // for, unless trouble had begun before.
      const bool trouble = !rec.e.State.empty() && rec.e.State != store::kApplied;
      rec.key = key;
      rec.e = store::Enforcement{a->UID, store::kPending, trouble ? rec.e.Since : now.UTC(), {}, {}};
    }
    ef.Accounts[a->Username] = rec.e;
  }
  notInForce_ = store::NotInForce(ef).size();
  return ef;
}

void Daemon::writeEnforcement(const store::EnforcementFile& ef) {
  auto data = store::EncodeEnforcement(ef);
  if (!data) return;
  // Beside the status file, whose tick made its directory.
  (void)base::MakeDirs(enforcementPath().substr(0, enforcementPath().rfind('/')), 0700);
  (void)base::WriteAtomic(enforcementPath(), *data, 0600);
}

std::string Daemon::enforcementPath() const {
  // Derived from the status file's path, so that a daemon writing its
  // status elsewhere (tests) never touches the node's /run.
  return base::JoinPath(deps_.statusPath.substr(0, deps_.statusPath.rfind('/')), "lve-limits.json");
}

}  // namespace agent
