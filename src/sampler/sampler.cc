#include "sampler/sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/quote.h"
#include "cgroup/file_text.h"

namespace sampler {

Sampler::Sampler(cgroup::Reader reader, std::string procRoot, base::Time start, const base::Logger& log)
    : reader_(std::move(reader)), procRoot_(std::move(procRoot)), log_(log), start_(start), population_(reader_.Root) {}

void Sampler::SetReadings(Readings r) {
  base::MutexLock lock(mu_);
  readings_ = r;
}

size_t Sampler::shareOf(size_t index, size_t count) const {
  return std::min(cgroup::kMaxWalkGroups, kWalkAllowance + walkPool_ / (count - index));
}

void Sampler::chargeWalk(const cgroup::ProcsWalk& walk) {
  if (walk.cost > kWalkAllowance) walkPool_ -= std::min(walkPool_, walk.cost - kWalkAllowance);
}

bool Sampler::quietDue(const Prev* p) const { return readings_.quiet && p != nullptr && p->quiet >= 2; }

std::optional<cgroup::Membership> Sampler::List(const base::Time& now, const std::vector<records::Account>& accounts) {
  base::MutexLock lock(mu_);
  if (!readings_.listing) return std::nullopt;
  cgroup::Membership m;
  walkPool_ = kWalkPool;
  for (size_t i = 0; i < accounts.size(); i++) {
    const records::Account& a = accounts[i];
    if (a.UID <= 0) continue;
    auto it = prev_.find(a.UID);
    const Prev* p = it == prev_.end() ? nullptr : &it->second;
    // Accounts Sample will not count: no interval to measure, or nothing
    // in the slice.
    if ((p != nullptr && now.SecondsSince(p->at) <= 0) || quietDue(p)) continue;
    size_t share = shareOf(i, accounts.size());
    cgroup::ProcsWalk walk;
    std::vector<int64_t> pids = reader_.Procs(a.UID, &walk, share);
    chargeWalk(walk);
    m.Set(a.UID, std::move(pids), walk, share);
  }
  return m;
}

cgroup::Counters Sampler::readFull(int64_t uid, const Prev* p, const base::Time& now, uint8_t* quiet,
                                   base::Time* quietSince) {
  *quiet = 0;
  if (!readings_.quiet) return reader_.Read(uid);
  auto empty = [](const cgroup::Counters& c) { return c.Exists && c.HasPidsCurrent && c.PidsCurrent == 0; };
  // A run of quiet readings starts with the watch in place before the
  // first of them, so that whatever comes after it is signalled.
  bool run = p != nullptr && p->quiet >= 1;
  bool armed = run || (p != nullptr && empty(p->c) && population_.Arm(uid));
  cgroup::Counters c = reader_.Read(uid);
  if (!armed || !empty(c) || population_.Changed(uid)) return c;
  auto sameCPU = [](const cgroup::Counters& x, const cgroup::Counters& y) {
    return x.CPUUsageUsec == y.CPUUsageUsec && x.NrThrottled == y.NrThrottled && x.NrPeriods == y.NrPeriods &&
           x.ThrottledUsec == y.ThrottledUsec;
  };
  if (run && sameCPU(c, p->c)) {
    *quietSince = p->quietSince;
    *quiet = now.SecondsSince(p->quietSince) >= kQuietSeconds ? 2 : 1;
  } else {
    *quietSince = now;
    *quiet = 1;
  }
  return c;
}

void Sampler::Sample(const base::Time& now, const std::vector<records::Account>& accounts,
                     const cgroup::Membership* members) {
  base::MutexLock lock(mu_);
  pass_++;
  // Anchors the stat reads of this pass; not kept beyond it.
  base::Fd procDir(::open(procRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  walkPool_ = kWalkPool;
  if (!nodeStart_) nodeStart_ = ReadNodeCounters(procRoot_);
  if (auto m = ReadMemInfo(procDir.get()); m && (!memMin_ || m->first < memMin_->first)) memMin_ = m;
  for (size_t i = 0; i < accounts.size(); i++)
    sampleOne(now, accounts[i], procDir.get(), shareOf(i, accounts.size()), members);
  // Readings of accounts no longer listed are dropped; their current usage
  // and open accumulators stay until shown or closed.
  std::erase_if(prev_, [this](const auto& kv) REQUIRES(mu_) {
    if (kv.second.seen == pass_) return false;
    population_.Drop(kv.first);
    return true;
  });
  for (auto it = bounded_.begin(); it != bounded_.end();) it = prev_.contains(*it) ? std::next(it) : bounded_.erase(it);
  // An account not read this pass starts its next watch afresh.
  for (auto& [name, w] : watch_)
    if (w.seen != pass_) w.ticks.reset();
}

void Sampler::sampleOne(const base::Time& now, const records::Account& a, int procDir, size_t share,
                        const cgroup::Membership* members) {
  // An account whose uid was never resolved has no slice of its own:
  // "user-0.slice" is root's, and its usage and processes are not the
  // customer's. It is read as having none.
  cgroup::Counters c;
  bool quietRead = false;
  uint8_t quiet = 0;
  base::Time quietSince{};
  if (a.UID > 0) {
    auto pit = prev_.find(a.UID);
    const Prev* p = pit == prev_.end() ? nullptr : &pit->second;
    if (quietDue(p)) {
      uint64_t ino = 0;
      c = reader_.ReadQuiet(a.UID, p->c, &ino);
      // Checked after the reading: a process that came in before it has
      // signalled by now, and the slice gets a full reading.
      quietRead = c.Exists && !population_.Changed(a.UID, &ino);
      if (quietRead) quiet = p->quiet, quietSince = p->quietSince;
    }
    if (!quietRead) c = readFull(a.UID, p, now, &quiet, &quietSince);
  }
  if (!c.Exists) {
    population_.Drop(a.UID);
    prev_.erase(a.UID);
    if (auto k = kept_.find(a.Username); k != kept_.end()) {
      k->second.current.reset();
      if (!k->second.totals && k->second.open.n == 0) kept_.erase(k);
    }
    return;
  }
  auto [it, first] = prev_.try_emplace(a.UID);
  Prev old = std::move(it->second);
  it->second = Prev{now, c, pass_, quiet, quietSince};
  double elapsed = first ? 0 : now.SecondsSince(old.at);
  // The counters' growth counts whatever the clock did: the next reading
  // starts from this one.
  if (!first) {
    std::optional<Totals>& kept = kept_[a.Username].totals;
    Totals& t = kept ? *kept : kept.emplace();
    t.CPUUsec += Delta(c.CPUUsageUsec, old.c.CPUUsageUsec);
    t.ThrottledUsec += Delta(c.ThrottledUsec, old.c.ThrottledUsec);
  }
  if (!first && elapsed <= 0) return;  // no interval to measure a rate over

  records::Usage u;
  u.Mem = c.MemoryCurrent;
  u.NProc = static_cast<int64_t>(c.PidsCurrent);
  std::vector<Proc> procs;
  // A quiet slice has no process to count.
  if (!quietRead) u.EP = entryProcs(a, procDir, share, members ? members->Find(a.UID) : nullptr, &procs);
  records::Faults f;
  Throttled thr;
  if (!first) {
    Rates(old.c, c, elapsed, a.Limits, &u, &f);
    thr = Throttling(old.c, c);
  }
  if (a.Limits.EntryProcs > 0 && u.EP >= a.Limits.EntryProcs) f.EP = 1;
  watch(now, a, u, f, thr, elapsed, procs, procDir);
  Kept& k = kept_[a.Username];
  k.current = u;
  k.uid = a.UID;
  // A first reading has no rates yet and would drag the averages down.
  if (first) return;
  k.open.Add(u, f);
  k.detail.throttledUsec += thr.usec;
  k.detail.periods += c.NrPeriods >= old.c.NrPeriods ? c.NrPeriods - old.c.NrPeriods : 0;
  k.detail.throttled += c.NrThrottled >= old.c.NrThrottled ? c.NrThrottled - old.c.NrThrottled : 0;
  k.detail.memHigh += c.MemHighEvents >= old.c.MemHighEvents ? c.MemHighEvents - old.c.MemHighEvents : 0;
  AddFaults(&k.totals->Faults, f);
}

std::map<std::string, records::Usage> Sampler::Current() const {
  base::MutexLock lock(mu_);
  std::map<std::string, records::Usage> out;
  for (const auto& [name, k] : kept_)
    if (k.current) out.emplace_hint(out.end(), name, *k.current);
  return out;
}

std::map<std::string, records::Faults> Sampler::FaultTotals() const {
  base::MutexLock lock(mu_);
  std::map<std::string, records::Faults> out;
  for (const auto& [name, k] : kept_)
    if (k.totals) out.emplace_hint(out.end(), name, k.totals->Faults);
  return out;
}

std::map<std::string, Totals> Sampler::AccountTotals() const {
  base::MutexLock lock(mu_);
  std::map<std::string, Totals> out;
  for (const auto& [name, k] : kept_)
    if (k.totals) out.emplace_hint(out.end(), name, *k.totals);
  return out;
}

namespace {

// Whole-file text of a procfs file below procDir; empty when unreadable.
std::string_view procText(cgroup::FileText& text, int procDir, int64_t pid, const char* file) {
  char name[48];
  std::snprintf(name, sizeof name, "%lld/%s", static_cast<long long>(pid), file);
  return text.ReadAt(procDir, name) ? text.view() : std::string_view();
}

// Seconds since boot from procfs "uptime"; 0 when unreadable.
double uptime(int procDir) {
  cgroup::FileText text;
  if (!text.ReadAt(procDir, "uptime")) return 0;
  std::string s(text.view());
  return std::strtod(s.c_str(), nullptr);
}

constexpr size_t kPendingSnapshots = 1000;  // when nobody takes them, the oldest go

// Whether an account's window figures are worth a row beside its record:
// any throttling or reclaim, or its tasks stalled for 1 % of the window.
// The rest would only repeat zeros for every account and window.
bool Worth(const AccountDetail& d, double seconds) {
  if (d.throttled > 0 || d.memHigh > 0) return true;
  const double us = std::max(seconds, 1.0) * 1e4;  // 1 % of the window, microseconds
  return d.hasPSI && static_cast<double>(std::max({d.stall.cpuSome, d.stall.memSome, d.stall.ioSome})) >= us;
}

}  // namespace

void Sampler::watch(const base::Time& now, const records::Account& a, const records::Usage& u, const records::Faults& f,
                    const Throttled& thr, double elapsed, const std::vector<Proc>& procs, int procDir) {
  const bool fault = elapsed > 0 && f.Total() > 0;
  auto it = watch_.find(a.Username);
  if (!fault && it == watch_.end() && !NearLimit(u, a.Limits)) return;  // the common case: nothing kept
  Watch& w = it != watch_.end() ? it->second : watch_[a.Username];
  if (fault) {
    w.lastFault = now;
    if (SnapshotDue(f, now, kSnapshotSpacing, &w.classSnapshots)) {
      if (snapshots_.size() >= kPendingSnapshots) snapshots_.erase(snapshots_.begin());
      snapshots_.push_back(snapshot(now, a, u, f, thr, elapsed, procs, w.ticks, procDir));
      w.lastSnapshot = now;
    }
  }
  bool warm = fault || NearLimit(u, a.Limits) || (w.lastFault && now.SecondsSince(*w.lastFault) < kSnapshotSpacing);
  if (!warm) {
    w.ticks.reset();
    if (!w.lastSnapshot) watch_.erase(a.Username);
    return;
  }
  std::vector<PidTicks>& t = w.ticks.emplace();
  t.reserve(procs.size());
  for (const Proc& p : procs) t.push_back({p.fig.pid, p.fig.ticks});  // sorted by pid, as procs
  w.seen = pass_;
}

Snapshot Sampler::snapshot(const base::Time& now, const records::Account& a, const records::Usage& u,
                           const records::Faults& f, const Throttled& thr, double elapsed,
                           const std::vector<Proc>& procs, const std::optional<std::vector<PidTicks>>& prev,
                           int procDir) const {
  std::vector<ProcFigures> figs;
  figs.reserve(procs.size());
  bool unread = !prev;
  for (const Proc& p : procs) {
    figs.push_back(p.fig);
    unread = unread || !std::binary_search(prev->begin(), prev->end(), PidTicks{p.fig.pid, 0},
                                           [](const PidTicks& x, const PidTicks& y) { return x.pid < y.pid; });
  }
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Uptime only matters for processes without an earlier reading.
  double up = unread ? uptime(procDir) : 0;
  Snapshot s{.At = now,
             .Account = a.Username,
             .UID = a.UID,
             .Faults = f,
             .Usage = u,
             .Limits = a.Limits,
             .Interval = elapsed,
             .ThrottledUsec = thr.usec,
             .ThrottledPct = thr.pct,
             .Procs = TopProcs(figs, prev ? &*prev : nullptr, elapsed, up, hz, page)};
  cgroup::FileText text;
  for (SnapProc& p : s.Procs) {
    std::string_view raw = procText(text, procDir, p.PID, "cmdline");
    // Kernel threads and zombies have no command line: their name instead.
    if (raw.find_first_not_of('\0') == std::string_view::npos)
      p.Cmd = CommandLine({}, base::TrimSpace(procText(text, procDir, p.PID, "comm")));
    else
      p.Cmd = CommandLine(raw, {});
  }
  return s;
}

std::vector<Snapshot> Sampler::TakeSnapshots() {
  base::MutexLock lock(mu_);
  return std::exchange(snapshots_, {});
}

std::map<std::string, base::Time> Sampler::LastSnapshots() const {
  base::MutexLock lock(mu_);
  std::map<std::string, base::Time> out;
  for (const auto& [name, w] : watch_)
    if (w.lastSnapshot) out.emplace_hint(out.end(), name, *w.lastSnapshot);
  return out;
}

void Sampler::noteStall(Kept& k) const {
  // The slice's pressure files at the window's end; the first window of an
  // account only begins the count.
  std::optional<Stall> end;
  if (k.uid > 0) {
    base::Fd dir(
        ::open((reader_.Root + "/" + cgroup::SliceRel(k.uid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.valid()) end = ReadStall(dir.get(), "", ".pressure");
  }
  k.detail.hasPSI = end && k.stallStart;
  if (k.detail.hasPSI) k.detail.stall = StallBetween(*k.stallStart, *end);
  k.stallStart = end;
}

records::Window Sampler::Close(const base::Time& now, WindowExtra* extra) {
  base::MutexLock lock(mu_);
  records::Window w;
  w.Start = start_.TruncatedUTC();
  w.End = now.TruncatedUTC();
  for (auto& [name, k] : kept_) {
    if (k.open.n == 0) continue;
    records::Stat s = k.open.ToStat();
    if (Active(s)) {
      w.Accounts.emplace_hint(w.Accounts.end(), name, s);
      if (extra) noteStall(k);
      if (extra && Worth(k.detail, now.SecondsSince(start_)))
        extra->accounts.emplace_hint(extra->accounts.end(), name, k.detail);
    } else {
      k.stallStart.reset();  // an idle window's stall is not read: the next one begins the count
    }
    k.open = Acc{};
    k.detail = AccountDetail{};
  }
  if (extra) {
    NodeCounters end = ReadNodeCounters(procRoot_);
    if (nodeStart_) extra->node = NodeBetween(*nodeStart_, end, static_cast<double>(::sysconf(_SC_CLK_TCK)));
    if (memMin_) {
      extra->node.hasMem = true;
      extra->node.memAvailMin = memMin_->first;
      extra->node.memTotal = memMin_->second;
    }
    nodeStart_ = end;
  } else {
    nodeStart_.reset();
  }
  memMin_.reset();
  start_ = now;  // untruncated: each window begins where the last one ended
  return w;
}

}  // namespace sampler
