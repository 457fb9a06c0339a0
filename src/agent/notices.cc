/*
 * Turns fault snapshots into log lines, spaced out per account and class. Log goes through the
 * fault classes of each snapshot, asks recent whether the last line is too close, and leaves the
 * wording to logClass. Time is taken from the snapshots and not from a clock, so their
 * oldest-first order matters.
 */
#include "agent/notices.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace agent {

namespace {

// The line of one fault class with its figures. Rates are whole numbers:
// the shortest form of a double can be "2e+06".
void logClass(const base::Logger& log, int64_t records::Faults::*cls, const sampler::Snapshot& s) {
  using records::Faults;
  const records::Usage& u = s.Usage;
  const records::Limits& l = s.Limits;
  const int64_t n = s.Faults.*cls;
  // The class is told by comparing member pointers. The last branch takes whatever the others do
  // not, so a class added to kFaultClasses needs its own branch or it is logged as iops.
  if (cls == &Faults::CPU) {
    log.Info("account hit its cpu limit", {{"user", s.Account},
                                           {"cpu_pct", u.CPU},
                                           {"limit_pct", l.CPUPercent},
                                           {"throttled_s", static_cast<double>(s.ThrottledUsec) / 1e6},
                                           {"throttled_periods_pct", s.ThrottledPct},
                                           {"interval_s", s.Interval}});
  } else if (cls == &Faults::Mem) {
    log.Info("account hit its memory limit",
             {{"user", s.Account}, {"mem_bytes", u.Mem}, {"limit_mb", l.MemoryMB}, {"events", n}});
  } else if (cls == &Faults::OOM) {
    log.Info("account had processes killed at its memory limit",
             {{"user", s.Account}, {"oom_kills", n}, {"mem_bytes", u.Mem}, {"limit_mb", l.MemoryMB}});
  } else if (cls == &Faults::NProc) {
    log.Info("account hit its tasks limit",
             {{"user", s.Account}, {"tasks", u.NProc}, {"limit", l.Tasks}, {"events", n}});
  } else if (cls == &Faults::EP) {
    log.Info("account hit its entry processes limit", {{"user", s.Account}, {"ep", u.EP}, {"limit", l.EntryProcs}});
  } else if (cls == &Faults::IO) {
    log.Info("account hit its io limit",
             {{"user", s.Account}, {"io_bps", std::llround(u.IO)}, {"limit_mbps", l.IOMBps}});
  } else {
    log.Info("account hit its iops limit", {{"user", s.Account}, {"iops", std::llround(u.IOPS)}, {"limit", l.IOPS}});
  }
}

bool recent(const std::optional<base::Time>& t, const base::Time& now) {
  // No kept time means a line is due. The bound is exclusive: 599 s after the last line is recent,
  // 600 s is not.
  return t && now.SecondsSince(*t) < kNoticeSpacing;
}

}  // namespace

void Notices::Log(const base::Logger& log, const std::vector<sampler::Snapshot>& snaps) {
  for (const sampler::Snapshot& s : snaps) {
    sampler::ClassTimes& last = last_[s.Account];
    for (size_t i = 0; i < records::kFaultClasses.size(); i++) {
      const auto cls = records::kFaultClasses[i].count;
      // A skipped fault leaves its time alone, so an account held at its limit gets a line again
      // once the spacing has passed. Classes are timed separately: a cpu line does not hold back a
      // mem line ten seconds later.
      if (s.Faults.*cls <= 0 || recent(last[i], s.At)) continue;
      last[i] = s.At;
      logClass(log, cls, s);
    }
  }
  // back() below needs at least one element; an empty batch leaves last_ as it is.
  if (snaps.empty()) return;
  // Accounts quiet for the spacing need nothing kept: their next fault is
  // due a line anyway.
  const base::Time& now = snaps.back().At;
  // One recent class keeps the account's whole entry.
  std::erase_if(last_, [&](const auto& kv) {
    return std::none_of(kv.second.begin(), kv.second.end(), [&](const auto& t) { return recent(t, now); });
  });
}

}  // namespace agent
