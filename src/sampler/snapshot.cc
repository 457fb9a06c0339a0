/*
 * Decides when an account's sample is worth a fault snapshot and works out the figures that go
 * into it. NearLimit tells whether per-process ticks are worth keeping; TopProcs later takes such
 * ticks as its baseline and falls back on a process's own start time without them. No state is
 * held here: the ClassTimes and the earlier ticks belong to the caller, which passes them in again
 * at the next sample.
 */
#include "sampler/snapshot.h"

#include <algorithm>
#include <string_view>

#include "sampler/usage.h"

namespace sampler {

namespace {

// A limit of zero or less means no limit, so nothing is near it. The bound is inclusive: with a
// limit of 200, 160 is near.
bool near(double v, int64_t limit) { return limit > 0 && v >= 0.8 * static_cast<double>(limit); }

}  // namespace

bool NearLimit(const records::Usage& u, const records::Limits& l) {
  return near(u.CPU, l.CPUPercent) || near(static_cast<double>(u.Mem), static_cast<double>(l.MemoryMB) * 1048576) ||
         near(static_cast<double>(u.NProc), l.Tasks) || near(static_cast<double>(u.EP), l.EntryProcs);
}

std::array<int64_t, kFaultClasses> ClassCounts(const records::Faults& f) {
  std::array<int64_t, kFaultClasses> n{};
  for (size_t i = 0; i < kFaultClasses; i++) n[i] = f.*records::kFaultClasses[i].count;
  return n;
}

// With a spacing of 60, a CPU fault at 0 s takes a snapshot. CPU and IO faults together at 30 s
// take another because IO has none yet, and both classes are marked, so CPU alone is next due at
// 90 s.
bool SnapshotDue(const records::Faults& f, const base::Time& now, double spacing, ClassTimes* last) {
  auto counts = ClassCounts(f);
  bool due = false;
  for (size_t i = 0; i < kFaultClasses; i++) {
    const auto& t = (*last)[i];
    due |= counts[i] > 0 && (!t || now.SecondsSince(*t) >= spacing);
  }
  // Must return before any time is marked: if suppressed faults moved the times, an account
  // faulting at each sample would never be due again.
  if (!due) return false;
  for (size_t i = 0; i < kFaultClasses; i++)
    if (counts[i] > 0) (*last)[i] = now;
  return true;
}

Throttled Throttling(const cgroup::Counters& prev, const cgroup::Counters& cur) {
  uint64_t periods = Delta(cur.NrPeriods, prev.NrPeriods);
  // After a slice is recreated, one counter may restart below its old value while the other has
  // already passed it. Periods going 40 to 50 and throttled 35 to 30 give deltas of 10 and 30; the
  // cap keeps the share at 100 %.
  uint64_t throttled = std::min(Delta(cur.NrThrottled, prev.NrThrottled), periods);
  return {.usec = Delta(cur.ThrottledUsec, prev.ThrottledUsec),
          .pct = periods == 0 ? 0 : Round1(100 * static_cast<double>(throttled) / static_cast<double>(periods))};
}

std::vector<SnapProc> TopProcs(const std::vector<ProcFigures>& procs, const std::vector<PidTicks>* prev, double elapsed,
                               double uptime, double hz, uint64_t page) {
  struct Ranked {
    const ProcFigures* p;
    double cpu;  // unrounded, for the order
    bool sinceStart;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(procs.size());
  for (const ProcFigures& p : procs) {
    const PidTicks* before = nullptr;
    if (prev) {
      auto it = std::lower_bound(prev->begin(), prev->end(), p.pid,
                                 [](const PidTicks& t, int64_t pid) { return t.pid < pid; });
      if (it != prev->end() && it->pid == p.pid) before = &*it;
    }
    // Without an earlier reading the process's whole CPU time counts, so the divisor below must
    // fit that.
    double secs = static_cast<double>(before ? Delta(p.ticks, before->ticks) : p.ticks) / hz;
    double over = elapsed;
    bool sinceStart = false;
    if (!before) {
      // Started within the interval: all its CPU falls inside it.
      double alive = uptime - static_cast<double>(p.start) / hz;
      // At hz 100, uptime 1000 and elapsed 30, start 99000 means 10 s alive, so the ticks are
      // divided by the 30 s interval; start 50000 means 500 s alive, which becomes the divisor.
      // With uptime unknown, alive is not positive and the share ends up 0.
      sinceStart = uptime <= 0 || alive > elapsed;
      if (sinceStart) over = alive;
    }
    ranked.push_back({&p, over > 0 ? secs / over * 100 : 0, sinceStart});
  }
  size_t n = std::min(ranked.size(), kSnapshotProcs);
  // Only the first n places need sorting. The pid as last tie-break makes the order the same from
  // run to run.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(n), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      if (a.cpu != b.cpu) return a.cpu > b.cpu;
                      if (a.p->rssPages != b.p->rssPages) return a.p->rssPages > b.p->rssPages;
                      return a.p->pid < b.p->pid;
                    });
  std::vector<SnapProc> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const Ranked& r = ranked[i];
    out.push_back({.PID = r.p->pid,
                   .CPU = Round1(r.cpu),
                   .SinceStart = r.sinceStart,
                   .RSS = r.p->rssPages * page,
                   .State = std::string(1, r.p->state)});
  }
  return out;
}

std::string CommandLine(std::string_view raw, std::string_view comm) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // Kernel threads and zombies have an empty command line, hence the fallback to the name.
  if (raw.empty()) {
    // Appended rather than "[" + name + "]": GCC 12 at -O3 sees an overlap
    // in the inlined insert at the front (a -Wrestrict false positive).
    std::string name = "[";
    name.append(comm);
    name += ']';
    return name;
  }
  std::string out(raw.substr(0, kSnapshotCmd));
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

}  // namespace sampler
