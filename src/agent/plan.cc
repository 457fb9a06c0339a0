#include "agent/plan.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/passwd.h"
#include "base/quote.h"
#include "limits/drift.h"
#include "limits/limits.h"
#include "placer/placer.h"

namespace agent {

const char* StateText(Enforced s) {
  switch (s) {
    case Enforced::kApplied: return store::kApplied;
    case Enforced::kFailed: return store::kFailed;
    case Enforced::kPending: break;
  }
  return store::kPending;
}

// The managed accounts: uids of hosting accounts with a name a Linux
// account can have, the first entry of each uid (a later one with other
// limits would make every pass set the slice twice, back and forth). Uids
// from 1 to 999 are left out silently, as they always were. An unresolved
// uid (0 or less) is neither sampled nor limited: its slice would be root's
// own.
void Plan::Adopt(const std::vector<records::Account>& accounts, bool enabled, const std::string& ioDevice,
                 const std::string& devNum) {
  enabled_ = enabled;
  ioDevice_ = ioDevice;
  devNum_ = devNum;
  managed_.clear();
  left_.clear();
  managed_.reserve(accounts.size());
  std::unordered_set<int64_t> seen;
  for (const auto& a : accounts) {
    if (a.UID <= 0) {
      left_.push_back({"account not sampled: username not in /etc/passwd", a.Username, a.UID});
      continue;
    }
    if (a.UID < 1000) continue;
    if (!PossibleUsername(a.Username)) {
      // Cut: the name may be megabytes of a controller's making.
      left_.push_back({"account not managed: username no Linux account can have", base::Cut(a.Username, 64), a.UID});
      continue;
    }
    if (!placer::HostingUID(a.UID)) {
      left_.push_back({"account not managed: uid outside the hosting range", a.Username, a.UID});
      continue;
    }
    if (!seen.insert(a.UID).second) {
      left_.push_back({"account not managed: uid listed before", a.Username, a.UID});
      continue;
    }
    managed_.push_back({a.UID, a.Username, a.Limits, limits::Key(limits::Properties(a.Limits, ioDevice_))});
  }
}

std::vector<int64_t> Plan::UIDs() const {
  std::vector<int64_t> uids;
  uids.reserve(managed_.size());
  for (const auto& a : managed_) uids.push_back(a.uid);
  return uids;
}

std::vector<std::string> Plan::Properties(const Account& a) const { return limits::Properties(a.limits, ioDevice_); }

Step Plan::Next(const Account& a, const Reading* read) const {
  auto it = applied_.find(a.uid);
  if (it == applied_.end() || it->second != a.key) return {Action::kSet, "limits changed"};
  if (read == nullptr) return {Action::kCheck, ""};
  // An idle slice holds no limit files under systemd: drift is judged only
  // while processes run in it (else systemd sets them as processes arrive).
  std::string drift = limits::Drift(read->ioMax, a.limits, devNum_, read->counters, read->populated);
  if (drift.empty()) return {Action::kSkip, ""};
  return {Action::kSet, drift};
}

void Plan::Told(const Account& a, Outcome o, const base::Time& now, const std::string& err) {
  Record& rec = records_[a.uid];
  const bool wasInForce = rec.state == Enforced::kApplied;
  // `since`: when the limits were set or first found in force, or when the
  // trouble began (a failure after pending or a failure keeps that time).
  bool restart = !rec.state;
  switch (o) {
    case Outcome::kSet: restart = true; break;
    case Outcome::kConfirmed: restart |= !wasInForce || rec.key != a.key; break;
    case Outcome::kFailed: restart |= wasInForce; break;
  }
  if (restart) rec.since = now.UTC();
  rec.key = a.key;
  rec.state = o == Outcome::kFailed ? Enforced::kFailed : Enforced::kApplied;
  rec.checked = now.UTC();
  rec.error = o == Outcome::kFailed ? err : "";
  if (o == Outcome::kSet) applied_[a.uid] = a.key;
}

store::EnforcementFile Plan::Snapshot(const base::Time& now) {
  store::EnforcementFile ef;
  ef.Updated = now.UTC();
  ef.Enabled = enabled_;
  if (!enabled_) return ef;
  for (const auto& a : managed_) {
    Record& rec = records_[a.uid];
    if (rec.key != a.key || !rec.state) {
      // Limits no pass has judged yet. Not in force since they were asked
      // for, unless trouble had begun before.
      const bool trouble = rec.state && rec.state != Enforced::kApplied;
      rec = Record{a.key, Enforced::kPending, trouble ? rec.since : now.UTC(), {}, {}};
    }
    ef.Accounts[a.username] = store::Enforcement{a.uid, StateText(*rec.state), rec.since, rec.checked, rec.error};
  }
  return ef;
}

}  // namespace agent
