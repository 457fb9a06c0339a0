#include "agent/notices.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace agent {

namespace {

// The line of class i (records::Faults' field order) with its figures. Rates
// are whole numbers: the shortest form of a double can be "2e+06".
void logClass(const base::Logger& log, size_t i, const sampler::Snapshot& s) {
  const records::Usage& u = s.Usage;
  const records::Limits& l = s.Limits;
  const auto& n = sampler::ClassCounts(s.Faults);
  switch (i) {
    case 0:
      log.Info("account hit its cpu limit", {{"user", s.Account},
                                             {"cpu_pct", u.CPU},
                                             {"limit_pct", l.CPUPercent},
                                             {"throttled_s", static_cast<double>(s.ThrottledUsec) / 1e6},
                                             {"throttled_periods_pct", s.ThrottledPct},
                                             {"interval_s", s.Interval}});
      return;
    case 1:
      log.Info("account hit its memory limit",
               {{"user", s.Account}, {"mem_bytes", u.Mem}, {"limit_mb", l.MemoryMB}, {"events", n[i]}});
      return;
    case 2:
      log.Info("account had processes killed at its memory limit",
               {{"user", s.Account}, {"oom_kills", n[i]}, {"mem_bytes", u.Mem}, {"limit_mb", l.MemoryMB}});
      return;
    case 3:
      log.Info("account hit its tasks limit",
               {{"user", s.Account}, {"tasks", u.NProc}, {"limit", l.Tasks}, {"events", n[i]}});
      return;
    case 4:
      log.Info("account hit its entry processes limit", {{"user", s.Account}, {"ep", u.EP}, {"limit", l.EntryProcs}});
      return;
    case 5:
      log.Info("account hit its io limit",
               {{"user", s.Account}, {"io_bps", std::llround(u.IO)}, {"limit_mbps", l.IOMBps}});
      return;
    default:
      log.Info("account hit its iops limit", {{"user", s.Account}, {"iops", std::llround(u.IOPS)}, {"limit", l.IOPS}});
      return;
  }
}

bool recent(const std::optional<base::Time>& t, const base::Time& now) {
  return t && now.SecondsSince(*t) < kNoticeSpacing;
}

}  // namespace

void Notices::Log(const base::Logger& log, const std::vector<sampler::Snapshot>& snaps) {
  for (const sampler::Snapshot& s : snaps) {
    sampler::ClassTimes& last = last_[s.Account];
    auto counts = sampler::ClassCounts(s.Faults);
    for (size_t i = 0; i < sampler::kFaultClasses; i++) {
      if (counts[i] <= 0 || recent(last[i], s.At)) continue;
      last[i] = s.At;
      logClass(log, i, s);
    }
  }
  if (snaps.empty()) return;
  // Accounts quiet for the spacing need nothing kept: their next fault is
  // due a line anyway.
  const base::Time& now = snaps.back().At;
  std::erase_if(last_, [&](const auto& kv) {
    return std::none_of(kv.second.begin(), kv.second.end(), [&](const auto& t) { return recent(t, now); });
  });
}

}  // namespace agent
