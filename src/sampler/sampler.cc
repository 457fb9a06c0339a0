#include "sampler/sampler.h"

#include <fcntl.h>

#include "base/fd.h"

namespace sampler {

Sampler::Sampler(cgroup::Reader reader, std::string procRoot, base::Time start, const base::Logger& log)
    : reader_(std::move(reader)), procRoot_(std::move(procRoot)), log_(log), start_(start) {}

void Sampler::Sample(const base::Time& now, const std::vector<report::Account>& accounts) {
  std::lock_guard<std::mutex> lock(mu_);
  pass_++;
  // Anchors the stat reads of this pass; not kept beyond it.
  base::Fd procDir(::open(procRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const report::Account& a : accounts) sampleOne(now, a, procDir.get());
  // Readings of accounts no longer listed are dropped; their current usage
  // and open accumulators stay until shown or closed.
  std::erase_if(prev_, [this](const auto& kv) { return kv.second.seen != pass_; });
  std::erase_if(bounded_, [this](int64_t uid) { return !prev_.contains(uid); });
}

void Sampler::sampleOne(const base::Time& now, const report::Account& a, int procDir) {
  cgroup::Counters c = reader_.Read(a.UID);
  if (!c.Exists) {
    prev_.erase(a.UID);
    if (auto k = kept_.find(a.Username); k != kept_.end()) {
      k->second.current.reset();
      if (!k->second.faultTotals && k->second.open.n == 0) kept_.erase(k);
    }
    return;
  }
  auto [it, first] = prev_.try_emplace(a.UID);
  Prev old = std::move(it->second);
  it->second = Prev{now, c, pass_};
  double elapsed = first ? 0 : now.SecondsSince(old.at);
  if (!first && elapsed <= 0) return;  // no interval to measure a rate over

  report::Usage u;
  u.Mem = c.MemoryCurrent;
  u.NProc = static_cast<int64_t>(c.PidsCurrent);
  u.EP = entryProcs(a, procDir);
  report::Faults f;
  if (!first) Rates(old.c, c, elapsed, a.Limits, &u, &f);
  if (a.Limits.EntryProcs > 0 && u.EP >= a.Limits.EntryProcs) f.EP = 1;
  Kept& k = kept_[a.Username];
  k.current = u;
  // A first reading has no rates yet and would drag the averages down.
  if (first) return;
  k.open.Add(u, f);
  if (!k.faultTotals) k.faultTotals.emplace();
  AddFaults(&*k.faultTotals, f);
}

std::map<std::string, report::Usage> Sampler::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, report::Usage> out;
  for (const auto& [name, k] : kept_)
    if (k.current) out.emplace_hint(out.end(), name, *k.current);
  return out;
}

std::map<std::string, report::Faults> Sampler::FaultTotals() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, report::Faults> out;
  for (const auto& [name, k] : kept_)
    if (k.faultTotals) out.emplace_hint(out.end(), name, *k.faultTotals);
  return out;
}

report::Window Sampler::Close(const base::Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  report::Window w;
  w.Start = start_.TruncatedUTC();
  w.End = now.TruncatedUTC();
  for (auto& [name, k] : kept_) {
    if (k.open.n == 0) continue;
    report::Stat s = k.open.ToStat();
    if (Active(s)) w.Accounts.emplace_hint(w.Accounts.end(), name, s);
    k.open = Acc{};
  }
  start_ = now;  // untruncated: each window begins where the last one ended
  return w;
}

}  // namespace sampler
