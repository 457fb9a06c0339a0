// Desired-state application: the placer's user set, and each managed
// account's slice properties when the plan says to set them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/daemon.h"
#include "agent/passwd.h"
#include "base/files.h"

namespace agent {

void Daemon::adopt() {
  auto [accounts, enabled] = this->accounts();
  plan_.Adopt(accounts, enabled, cfg_->IODevice, deps_.devNum);
}

void Daemon::ApplyDesired(const base::Context& ctx, const std::function<void()>& between) {
  // The accounts left out, once per pass, which is once per answer.
  for (const auto& l : plan_.LeftOut()) log_.Warn(l.why, {{"user", l.username}, {"uid", l.uid}});
  PlaceUsers();
  if (plan_.Enabled()) {
    size_t unsaved = 0;
    auto saved = std::chrono::steady_clock::now();
    for (const auto& a : plan_.Managed()) {
      // A stop ends the pass here: the accounts not tried are no failures,
      // and what was applied is saved below.
      if (ctx.Done()) break;
      unsaved += applyAccount(ctx, a, between) ? 1 : 0;
      if (unsaved >= kSaveEveryApplied || (unsaved > 0 && std::chrono::steady_clock::now() - saved >= kSavePeriod)) {
        SaveState();
        unsaved = 0;
        saved = std::chrono::steady_clock::now();
      }
      if (between) between();
    }
    if (unsaved > 0) SaveState();
  }
  // What the pass found, at once: the next tick would only repeat it later.
  writeEnforcement(base::Now());
}

// The placer keeps the uids of hosting accounts.
void Daemon::PlaceUsers() { placer_->SetUIDs(plan_.UIDs()); }

Reading Daemon::read(int64_t uid) const {
  Reading r;
  r.counters = reader_.Read(uid);
  if (!deps_.devNum.empty()) r.ioMax = reader_.IOMax(uid, deps_.devNum);
  r.populated = r.counters.Exists && reader_.Populated(uid);
  return r;
}

namespace {

// How often the wait for a child gives the main loop a turn.
constexpr std::chrono::milliseconds kChildPoll{100};

// Runs `work` on a thread of its own while this one calls `between` until
// it is done: the main loop's wait for a child runs due ticks, as its wait
// for a controller does, so that a slow systemctl does not stop sampling.
base::Status WhileWaiting(const std::function<base::Status()>& work, const std::function<void()>& between) {
  if (!between) return work();
  auto done = std::async(std::launch::async, work);
  while (done.wait_for(kChildPoll) != std::future_status::ready) between();
  return done.get();
}

}  // namespace

bool Daemon::applyAccount(const base::Context& ctx, const Plan::Account& a, const std::function<void()>& between) {
  Step step = plan_.Next(a, nullptr);
  if (step.action == Action::kCheck) {
    Reading r = read(a.uid);
    step = plan_.Next(a, &r);
  }
  if (step.action == Action::kSkip) {
    // Set before and found as set (or not judged on an idle slice, where
    // systemd sets them as processes arrive).
    plan_.Told(a, Outcome::kConfirmed, base::Now());
    return false;
  }
  auto set = [&, props = plan_.Properties(a)] { return limits::Apply(ctx, deps_.systemctl, a.uid, props); };
  if (auto st = WhileWaiting(set, between); !st) {
    if (ctx.Done()) {
      // The stop killed the call: no failure of the account's limits, which
      // stay as they were for the next start to judge.
      log_.Info("limits not applied: stopping", {{"user", a.username}});
      return false;
    }
    log_.Warn("apply limits failed", {{"user", a.username}, {"err", st.error()}});
    plan_.Told(a, Outcome::kFailed, base::Now(), st.error().message());
    return false;
  }
  log_.Info("limits applied", {{"user", a.username}, {"reason", step.reason}});
  plan_.Told(a, Outcome::kSet, base::Now());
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
