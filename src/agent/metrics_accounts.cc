/*
 * Picks the accounts that get series by how far their running totals have moved past those kept at
 * an earlier window start. Select builds one Activity per account of the status record, in that
 * order, and SelectAccounts ranks them. The kept maps change only when a window rolls over, so
 * ticks within one window are measured against the same base.
 */
#include "agent/metrics_accounts.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace agent {

std::vector<bool> SelectAccounts(const config::MetricsAccounts& setting, const std::vector<Activity>& activity) {
  using Mode = config::MetricsAccounts::Mode;
  if (setting.mode == Mode::kAll) return std::vector<bool>(activity.size(), true);
  std::vector<bool> out(activity.size(), false);
  if (setting.mode == Mode::kNone) return out;
  std::vector<size_t> busy;
  for (size_t i = 0; i < activity.size(); i++) {
    if (activity[i].Faulted) out[i] = true;
    if (activity[i].CPUUsec > 0) busy.push_back(i);
  }
  const size_t n = std::min(busy.size(), static_cast<size_t>(setting.busiest));
  auto more = [&](size_t a, size_t b) {
    return activity[a].CPUUsec != activity[b].CPUUsec ? activity[a].CPUUsec > activity[b].CPUUsec : a < b;
  };
  // Only membership of the first n matters, so a full sort is not needed. The index tie-break
  // keeps the choice among equal accounts the same from tick to tick.
  std::nth_element(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(n), busy.end(), more);
  for (size_t k = 0; k < n; k++) out[busy[k]] = true;
  return out;
}

AccountSelection::AccountSelection(config::MetricsAccounts setting, double windowSeconds)
    : setting_(setting), window_(windowSeconds) {}

std::vector<bool> AccountSelection::Select(const store::StatusFile& sf,
                                           const std::map<std::string, sampler::Totals>& totals) {
  if (setting_.mode != config::MetricsAccounts::Mode::kBusiest)
    return SelectAccounts(setting_, std::vector<Activity>(sf.Accounts.size()));
  const base::Time& now = sf.Updated;
  // A clock set back starts the windows again rather than hold them.
  double since = started_ ? now.SecondsSince(windowStart_) : 0;
  if (!started_ || since >= window_ || since < 0) {
    if (started_) {
      // With 60 s windows, the roll at 120 s puts the totals of 60 s in before_, so a tick at 130
      // s measures 70 s of activity. Until the second roll before_ is empty and activity counts
      // from zero.
      before_ = std::move(current_);
      current_.clear();
      for (const auto& [name, t] : totals)
        current_.emplace_hint(current_.end(), name, Base{t.CPUUsec, t.Faults.Total()});
    }
    started_ = true;
    windowStart_ = now;
  }
  // Both maps are in username order: one pass over each.
  std::vector<Activity> activity;
  activity.reserve(sf.Accounts.size());
  auto t = totals.begin();
  auto b = before_.begin();
  for (const auto& [name, a] : sf.Accounts) {
    while (t != totals.end() && t->first < name) ++t;
    while (b != before_.end() && b->first < name) ++b;
    Activity act;
    if (t != totals.end() && t->first == name) {
      Base base = b != before_.end() && b->first == name ? b->second : Base{};
      // The min keeps the unsigned difference from wrapping: a base of 500 and a total of 300 give
      // 0.
      act.CPUUsec = t->second.CPUUsec - std::min(base.cpuUsec, t->second.CPUUsec);
      act.Faulted = t->second.Faults.Total() > base.faults;
    }
    activity.push_back(act);
  }
  return SelectAccounts(setting_, activity);
}

}  // namespace agent
