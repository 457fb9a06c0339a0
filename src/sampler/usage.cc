/*
 * Turns pairs of cgroup readings into usage rates and fault counts, then folds those samples into
 * one window record. Rates handles a single interval; Acc::Add sums its results and keeps the
 * maxima, and Acc::ToStat divides by the sample count when the window ends. Counter differences go
 * through Delta, so a recreated slice never yields a huge wrapped figure.
 */
#include "sampler/usage.h"

#include <algorithm>

#include "cgroup/text.h"

namespace sampler {

using records::Faults;
using records::Usage;

// 100 to 130 gives 30; 130 to 20 gives 20, and whatever was counted between the last reading and
// the reset is lost.
uint64_t Delta(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : cur; }

// 12.34 becomes 123.9, then 123, then 12.3; 12.36 becomes 124.1, then 12.4.
double Round1(double x) { return static_cast<double>(cgroup::TruncInt64(x * 10 + 0.5)) / 10; }

namespace {

// A counter's growth per second, converted as unsigned before dividing.
double rate(uint64_t cur, uint64_t prev, double elapsed) { return static_cast<double>(Delta(cur, prev)) / elapsed; }

int64_t count(uint64_t cur, uint64_t prev) { return static_cast<int64_t>(Delta(cur, prev)); }

}  // namespace

// Memory, task and entry-process figures and the EP fault are not touched here; the caller fills
// them. elapsed divides each rate, so it must not be zero.
void Rates(const cgroup::Counters& p, const cgroup::Counters& c, double elapsed, const records::Limits& limits,
           Usage* u, Faults* f) {
  // Percent of one CPU, so it can exceed 100: 15,000,000 usec over 10 s is 150.
  u->CPU = Round1(static_cast<double>(Delta(c.CPUUsageUsec, p.CPUUsageUsec)) / 1000000 / elapsed * 100);
  double rd = rate(c.ReadBytes, p.ReadBytes, elapsed), wr = rate(c.WriteBytes, p.WriteBytes, elapsed);
  double rdOps = rate(c.ReadIOs, p.ReadIOs, elapsed), wrOps = rate(c.WriteIOs, p.WriteIOs, elapsed);
  u->IO = Round1(rd + wr);
  u->IOPS = Round1(rdOps + wrOps);

  // Throttling counts once per sample; kernel events count each.
  f->CPU = Delta(c.NrThrottled, p.NrThrottled) > 0 ? 1 : 0;
  f->Mem = count(c.MemMaxEvents, p.MemMaxEvents);
  f->OOM = count(c.OOMKills, p.OOMKills);
  f->NProc = count(c.PidsMaxEvents, p.PidsMaxEvents);
  // Each direction alone is held against 95 % of the per-direction limit.
  if (limits.IOMBps > 0) {
    // A limit of 10 gives 9,500,000 bytes a second. Reading and writing at 6,000,000 each reports
    // an IO of 12,000,000 yet sets no fault.
    double near = static_cast<double>(limits.IOMBps) * 1000000 * 0.95;
    f->IO = rd >= near || wr >= near ? 1 : 0;
  }
  if (limits.IOPS > 0) {
    double near = static_cast<double>(limits.IOPS) * 0.95;
    f->IOPS = rdOps >= near || wrOps >= near ? 1 : 0;
  }
}

void Acc::Add(const Usage& u, const Faults& f) {
  n++;
  sum.CPU += u.CPU;
  sum.Mem += u.Mem;
  sum.EP += u.EP;
  sum.NProc += u.NProc;
  sum.IO += u.IO;
  sum.IOPS += u.IOPS;
  max.CPU = std::max(max.CPU, u.CPU);
  max.Mem = std::max(max.Mem, u.Mem);
  max.EP = std::max(max.EP, u.EP);
  max.NProc = std::max(max.NProc, u.NProc);
  max.IO = std::max(max.IO, u.IO);
  max.IOPS = std::max(max.IOPS, u.IOPS);
  AddFaults(&faults, f);
}

void AddFaults(records::Faults* to, const records::Faults& f) {
  to->CPU += f.CPU;
  to->Mem += f.Mem;
  to->OOM += f.OOM;
  to->NProc += f.NProc;
  to->EP += f.EP;
  to->IO += f.IO;
  to->IOPS += f.IOPS;
}

records::Stat Acc::ToStat() const {
  double dn = static_cast<double>(n);
  // Counts round half up; memory is truncated in integer division.
  auto roundCount = [dn](int64_t s) { return cgroup::TruncInt64(static_cast<double>(s) / dn + 0.5); };
  records::Stat s;
  s.Avg.CPU = Round1(sum.CPU / dn);
  s.Avg.IO = Round1(sum.IO / dn);
  s.Avg.IOPS = Round1(sum.IOPS / dn);
  // Integer division, so n must not be 0 here. A sum of 7 over 2 samples gives 3, while roundCount
  // turns the same figures into 4.
  s.Avg.Mem = sum.Mem / static_cast<uint64_t>(n);
  s.Avg.EP = roundCount(sum.EP);
  s.Avg.NProc = roundCount(sum.NProc);
  s.Max = max;
  s.Faults = faults;
  s.Samples = n;
  return s;
}

// Maxima suffice: a maximum of zero means no sample was above it.
bool Active(const records::Stat& s) {
  return s.Max.CPU != 0 || s.Max.Mem != 0 || s.Max.NProc != 0 || s.Faults.Total() != 0;
}

}  // namespace sampler
