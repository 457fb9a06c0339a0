// The arithmetic of usage accounting: one sample from two readings, and a
// window's statistics from the samples added to it.
#pragma once

#include <cstdint>

#include "cgroup/cgroup.h"
#include "records/records.h"

namespace sampler {

// cur - prev, or cur itself when the counter went backwards (the slice was
// recreated and counts from zero again).
uint64_t Delta(uint64_t cur, uint64_t prev);

// One decimal: x * 10 + 0.5 truncated toward zero, divided by 10.
double Round1(double x);

// Fills the rate fields (CPU, IO, IOPS) of *u and the counter-based faults of
// *f from two readings elapsed (> 0) seconds apart, judged against limits.
void Rates(const cgroup::Counters& prev, const cgroup::Counters& cur, double elapsed, const records::Limits& limits,
           records::Usage* u, records::Faults* f);

// Adds each fault count of f to *to.
void AddFaults(records::Faults* to, const records::Faults& f);

// The accumulator of one account in the open window.
struct Acc {
  records::Usage sum;  // field-wise sums
  records::Usage max;  // field-wise maxima
  records::Faults faults;
  int64_t n = 0;  // samples added

  void Add(const records::Usage& u, const records::Faults& f);
  // The window's record: averages, maxima, fault sums and n. Only for n > 0.
  records::Stat ToStat() const;
};

// Whether a window record shows any activity: some CPU, memory or tasks at
// some point, or any fault.
bool Active(const records::Stat& s);

}  // namespace sampler
