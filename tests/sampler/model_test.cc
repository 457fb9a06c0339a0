// Random runs of samples and closes checked against a plain model of the
// accounting: per-sample usage from two readings, window statistics from
// the list of samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

using records::Faults;
using records::Usage;
using samplertest::At;
using samplertest::Reading;

// Adding 0.5 before truncating rounds half up for the non-negative figures used here: 0.26 becomes
// 2.6, then 3.1, then 3, giving 0.3. A negative value would round differently.
double round1(double x) { return std::trunc(x * 10 + 0.5) / 10; }
// A counter below its previous reading is taken to have restarted from zero, so its whole new
// value is the growth: 900 followed by 40 gives 40.
uint64_t delta(uint64_t cur, uint64_t prev) { return cur < prev ? cur : cur - prev; }

// Read turns one reading into usage and faults measured against prev, EndPass forgets accounts
// that were not listed, and Close folds the samples kept in open into statistics. Within a pass,
// all reads come before EndPass, and Close comes after it.
struct Model {
  struct Prev {
    base::Time at;
    Reading r;
  };
  struct Sample {
    Usage u;
    Faults f;
  };
  // Keyed by UID, unlike the two maps below. Close leaves it alone, so the first sample of a new
  // window still measures from the last reading of the old one.
  std::map<int64_t, Prev> prev;
  std::map<std::string, Usage> current;
  std::map<std::string, std::vector<Sample>> open;

  // One account's reading (nullopt: slice gone), with `ep` entry processes.
  void Read(const base::Time& now, const records::Account& a, const std::optional<Reading>& r, int64_t ep) {
    // A missing slice loses its base and its current usage, but samples already in open stay and
    // still count at the next Close.
    if (!r) {
      prev.erase(a.UID);
      current.erase(a.Username);
      return;
    }
    auto old = prev.find(a.UID);
    std::optional<Prev> p;
    // Copied out, because the assignment below overwrites the element the iterator points to.
    if (old != prev.end()) p = old->second;
    // Stored before the early return for a clock that did not move, so the base advances even when
    // that reading yields no sample.
    prev[a.UID] = {now, *r};
    Usage u{.Mem = r->mem, .EP = ep, .NProc = static_cast<int64_t>(r->pids)};
    Faults f;
    if (p) {
      double el = now.SecondsSince(p->at);
      if (el <= 0) return;
      u.CPU = round1(double(delta(r->usec, p->r.usec)) / 1e6 / el * 100);
      double rd = double(delta(r->rbytes, p->r.rbytes)) / el, wr = double(delta(r->wbytes, p->r.wbytes)) / el;
      double ro = double(delta(r->rios, p->r.rios)) / el, wo = double(delta(r->wios, p->r.wios)) / el;
      u.IO = round1(rd + wr);
      u.IOPS = round1(ro + wo);
      // Throttling counts at most one fault per sample however far the counter grew, while the
      // memory, OOM and process faults add the growth itself.
      f.CPU = delta(r->throttled, p->r.throttled) > 0;
      f.Mem = int64_t(delta(r->memMax, p->r.memMax));
      f.OOM = int64_t(delta(r->oom, p->r.oom));
      f.NProc = int64_t(delta(r->pidsMax, p->r.pidsMax));
      // A fault starts at 95% of the limit, for reads and writes separately: with IOMBps 1,
      // 600,000 bytes/s each way is no fault, but 950,000 one way is.
      double ioNear = double(a.Limits.IOMBps) * 1e6 * 0.95, opsNear = double(a.Limits.IOPS) * 0.95;
      f.IO = a.Limits.IOMBps > 0 && (rd >= ioNear || wr >= ioNear);
      f.IOPS = a.Limits.IOPS > 0 && (ro >= opsNear || wo >= opsNear);
    }
    f.EP = a.Limits.EntryProcs > 0 && ep >= a.Limits.EntryProcs;
    current[a.Username] = u;
    // A first reading shows in current but has no interval, so it enters no window, and its EP
    // fault is dropped with it.
    if (p) open[a.Username].push_back({u, f});
  }

  void EndPass(const std::set<int64_t>& seen) {
    std::erase_if(prev, [&](const auto& kv) { return !seen.count(kv.first); });
  }

  std::map<std::string, records::Stat> Close() {
    std::map<std::string, records::Stat> out;
    // Entries come into being only through push_back, so no list is empty and the divisions below
    // have a non-zero count.
    for (const auto& [name, samples] : open) {
      records::Stat s;
      Usage sum;
      for (const Sample& x : samples) {
        sum.CPU += x.u.CPU, sum.Mem += x.u.Mem, sum.EP += x.u.EP, sum.NProc += x.u.NProc;
        sum.IO += x.u.IO, sum.IOPS += x.u.IOPS;
        s.Max.CPU = std::max(s.Max.CPU, x.u.CPU), s.Max.Mem = std::max(s.Max.Mem, x.u.Mem);
        s.Max.EP = std::max(s.Max.EP, x.u.EP), s.Max.NProc = std::max(s.Max.NProc, x.u.NProc);
        s.Max.IO = std::max(s.Max.IO, x.u.IO), s.Max.IOPS = std::max(s.Max.IOPS, x.u.IOPS);
        s.Faults.CPU += x.f.CPU, s.Faults.Mem += x.f.Mem, s.Faults.OOM += x.f.OOM, s.Faults.NProc += x.f.NProc;
        s.Faults.EP += x.f.EP, s.Faults.IO += x.f.IO, s.Faults.IOPS += x.f.IOPS;
      }
      double n = double(samples.size());
      s.Avg = {round1(sum.CPU / n),
               sum.Mem / samples.size(),
               int64_t(double(sum.EP) / n + 0.5),
               int64_t(double(sum.NProc) / n + 0.5),
               round1(sum.IO / n),
               round1(sum.IOPS / n)};
      s.Samples = int64_t(samples.size());
      // EP, IO and IOPS maxima are not consulted, so IO alone does not keep an account in the
      // window.
      bool idle = s.Max.CPU == 0 && s.Max.Mem == 0 && s.Max.NProc == 0 && s.Faults.Total() == 0;
      if (!idle) out[name] = s;
    }
    open.clear();
    return out;
  }
};

TEST(SamplerModel, RandomRunsMatchThePlainModel) {
  std::mt19937_64 rng(20240501);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  samplertest::FakeHost host;
  std::vector<records::Account> all = {
      samplertest::Acct("alice", 1001, {.IOMBps = 1, .IOPS = 50, .EntryProcs = 2}),
      samplertest::Acct("bob", 1002),
      samplertest::Acct("carol", 1003, {.IOPS = 20, .EntryProcs = 1}),
  };
  std::map<int64_t, std::optional<Reading>> slices;
  // Each account runs (UID - 1000) PHP workers while its slice exists.
  auto writeSlice = [&](const records::Account& a, const Reading& r, bool created) {
    host.Set(a.UID, r);
    if (created)
      for (int64_t i = 0; i < a.UID - 1000; i++) host.Proc(a.UID, a.UID * 10 + i, "php-fpm: pool", 1);
    slices[a.UID] = r;
  };
  for (const auto& a : all) writeSlice(a, {}, true);

  sampler::Sampler s(host.reader(), host.procRoot(), At(0));
  Model m;
  double t = 0;
  int windowsWithAccounts = 0;
  for (int step = 0; step < 200; step++) {
    // A zero step exercises the path where the elapsed time is not positive.
    t += pick(0, 9) == 0 ? 0 : double(pick(1, 8000)) / 1000;  // now and then the same instant
    std::vector<records::Account> listed;
    std::set<int64_t> seen;
    for (const auto& a : all) {
      if (pick(0, 9) == 0) continue;  // dropped from the list this time
      listed.push_back(a);
      seen.insert(a.UID);
      std::optional<Reading>& r = slices[a.UID];
      if (pick(0, 19) == 0) {  // the slice goes away, or comes back from zero
        if (r)
          host.Remove(a.UID), r.reset();
        else
          writeSlice(a, {}, true);
      } else if (r) {
        Reading n = *r;
        bool reset = pick(0, 29) == 0;
        for (uint64_t* c :
             {&n.usec, &n.rbytes, &n.wbytes, &n.rios, &n.wios, &n.throttled, &n.memMax, &n.oom, &n.pidsMax})
          *c = reset ? pick(0, 1000) : *c + (pick(0, 2) == 0 ? 0 : pick(0, c == &n.usec ? 9000000 : 2000000));
        // The modulo makes these four counters wrap below 1,048,576, so they also go back without
        // a drawn reset.
        for (uint64_t* c : {&n.throttled, &n.memMax, &n.oom, &n.pidsMax}) *c %= 1u << 20;
        n.mem = pick(0, 3) == 0 ? 0 : pick(1, 1u << 30);
        n.pids = pick(0, 40);
        writeSlice(a, n, false);
      }
    }
    base::Time now = At(t);
    s.Sample(now, listed);
    // The model gets the worker count directly: alice's 1 stays under her limit of 2, bob's 2 have
    // no limit, and carol's 3 exceed her limit of 1.
    for (const auto& a : listed) m.Read(now, a, slices[a.UID], slices[a.UID] ? a.UID - 1000 : 0);
    m.EndPass(seen);
    ASSERT_EQ(s.Current(), m.current) << "step " << step;
    if (pick(0, 14) == 0) {
      records::Window w = s.Close(now);
      ASSERT_EQ(w.Accounts, m.Close()) << "step " << step;
      windowsWithAccounts += !w.Accounts.empty();
    }
  }
  // Guards against a run that passes by comparing only empty windows.
  EXPECT_GE(windowsWithAccounts, 5);
}

}  // namespace
