/*
 * Checks the arithmetic that turns counter readings into usage, faults and window statistics.
 * Rates subtracts two readings, divides by the seconds between them and fills one usage and one
 * fault record. Acc adds up such records and gives averages, maxima and fault sums, and Active
 * decides from that result whether an account is worth keeping.
 */
#include "sampler/usage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using records::Faults;
using records::Limits;
using records::Usage;
using sampler::Acc;

// Halves round up, so 0.25 becomes 0.3. A value too large for a 64-bit count of tenths is held at
// the largest such count, divided by ten.
TEST(Round1, Table) {
  struct Case {
    double x, want;
  } cases[] = {{50, 50}, {0.2469, 0.2}, {0.25, 0.3}, {10.04999, 10}, {0, 0}, {1e30, 922337203685477580.7}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(sampler::Round1(c.x), c.want) << c.x;
}

// A counter below its previous value has restarted, so 4 after 10 counts as 4 instead of wrapping
// to a huge unsigned number.
TEST(Delta, ResetCountsTheWholeValue) {
  EXPECT_EQ(sampler::Delta(15, 10), 5u);
  EXPECT_EQ(sampler::Delta(10, 10), 0u);
  EXPECT_EQ(sampler::Delta(4, 10), 4u);
}

cgroup::Counters counters(uint64_t usec, uint64_t rbytes = 0, uint64_t wbytes = 0, uint64_t rios = 0,
                          uint64_t wios = 0) {
  cgroup::Counters c;
  c.Exists = true;
  c.CPUUsageUsec = usec;
  c.ReadBytes = rbytes;
  c.WriteBytes = wbytes;
  c.ReadIOs = rios;
  c.WriteIOs = wios;
  return c;
}

TEST(Rates, CPUPercentOverTheInterval) {
  struct Case {
    uint64_t prev, cur;
    double elapsed, want;
  } cases[] = {
      {1000000, 3500000, 5, 50},
      {1000000, 1012345, 5, 0.2},  // 0.2469 rounds down
      {5000000, 1000000, 5, 20},   // reset: the whole current value
      {0, 250000, 0.5, 50},        // fractional interval
  };
  for (const Case& c : cases) {
    Usage u;
    Faults f;
    sampler::Rates(counters(c.prev), counters(c.cur), c.elapsed, {}, &u, &f);
    EXPECT_DOUBLE_EQ(u.CPU, c.want) << c.prev << " -> " << c.cur;
  }
}

// These faults come from counters alone and need no limit. Three throttled periods make one CPU
// fault, while the other counters add their events: 1 + 3 + 1 + 2 = 7.
TEST(Rates, FaultsFromCountersAndLimits) {
  cgroup::Counters p = counters(0), c = counters(0);
  c.NrThrottled = p.NrThrottled + 3;
  c.MemMaxEvents = 3;
  c.OOMKills = 1;
  c.PidsMaxEvents = 2;
  Usage u;
  Faults f;
  sampler::Rates(p, c, 5, {}, &u, &f);
  EXPECT_EQ(f, (Faults{.CPU = 1, .Mem = 3, .OOM = 1, .NProc = 2}));
  EXPECT_EQ(f.Total(), 7);
}

// Usage adds both directions, but a fault needs one direction at 95 % of the limit or more. Over 5
// s, 47500000 bytes are 9.5 MB/s and fault; 47499995 bytes are one byte per second short and do
// not.
TEST(Rates, IOFaultsHoldEachDirectionAgainstTheLimit) {
  Limits l{.IOMBps = 10, .IOPS = 100};
  struct Case {
    uint64_t rbytes, wbytes, rios, wios;
    double io, iops;
    int64_t ioFault, iopsFault;
  } cases[] = {
      {47500000, 0, 0, 0, 9500000, 0, 1, 0},          // 9.5 MB/s read: 95 % of the limit
      {30000000, 30000000, 0, 0, 12000000, 0, 0, 0},  // 6 + 6 MB/s: neither direction near
      {0, 47499995, 0, 0, 9499999, 0, 0, 0},
      {0, 0, 200, 275, 0, 95, 0, 0},  // 40 + 55 ops/s: neither direction near
      {0, 0, 0, 475, 0, 95, 0, 1},
      {0, 0, 235, 235, 0, 94, 0, 0},
  };
  for (const Case& c : cases) {
    Usage u;
    Faults f;
    sampler::Rates(counters(0), counters(0, c.rbytes, c.wbytes, c.rios, c.wios), 5, l, &u, &f);
    EXPECT_DOUBLE_EQ(u.IO, c.io);
    EXPECT_DOUBLE_EQ(u.IOPS, c.iops);
    EXPECT_EQ(f.IO, c.ioFault) << c.rbytes << "/" << c.wbytes;
    EXPECT_EQ(f.IOPS, c.iopsFault) << c.rios << "/" << c.wios;
  }
  Usage u;
  Faults f;
  sampler::Rates(counters(0), counters(0, 1e12, 1e12, 1e9, 1e9), 5, {}, &u, &f);
  EXPECT_EQ(f.IO + f.IOPS, 0);  // no limit, no fault
}

// Adds the same faults with each sample, so the sums grow with the number of samples.
Acc accOf(std::initializer_list<Usage> samples, Faults f = {}) {
  Acc a;
  for (const Usage& u : samples) a.Add(u, f);
  return a;
}

// Whole-number fields round to the nearest integer, halves up: 31 / 3 gives 10 and 3 / 2 gives 2.
// The others keep one decimal: the IO mean of 1.045 becomes 1.
TEST(Acc, AveragesRoundPerField) {
  EXPECT_EQ(accOf({{.Mem = 10}, {.Mem = 10}, {.Mem = 11}}).ToStat().Avg.Mem, 10u);
  EXPECT_EQ(accOf({{.EP = 1}, {.EP = 2}}).ToStat().Avg.EP, 2);
  EXPECT_EQ(accOf({{.EP = 1}, {.EP = 1}, {.EP = 2}}).ToStat().Avg.EP, 1);
  EXPECT_EQ(accOf({{.NProc = 3}, {.NProc = 4}}).ToStat().Avg.NProc, 4);
  records::Stat cpu = accOf({{.CPU = 10.0}, {.CPU = 10.1}, {.CPU = 10.1}}).ToStat();
  EXPECT_DOUBLE_EQ(cpu.Avg.CPU, 10.1);
  EXPECT_DOUBLE_EQ(cpu.Max.CPU, 10.1);
  records::Stat io = accOf({{.IO = 1.04, .IOPS = 3}, {.IO = 1.05, .IOPS = 4}}).ToStat();
  EXPECT_DOUBLE_EQ(io.Avg.IO, 1);
  EXPECT_DOUBLE_EQ(io.Avg.IOPS, 3.5);
}

// The maxima mix fields of both samples, so they need not match a moment that occurred. Both
// orders are tried because the result must not depend on which sample comes first.
TEST(Acc, MaximaAreFieldWiseAndFaultsSum) {
  Usage a{.CPU = 90, .Mem = 5, .EP = 1, .NProc = 2, .IO = 8, .IOPS = 0};
  Usage b{.CPU = 10, .Mem = 500, .EP = 0, .NProc = 7, .IO = 3, .IOPS = 2};
  Usage want{.CPU = 90, .Mem = 500, .EP = 1, .NProc = 7, .IO = 8, .IOPS = 2};
  for (const records::Stat& s :
       {accOf({a, b}, Faults{.CPU = 1, .OOM = 2}).ToStat(), accOf({b, a}, Faults{.CPU = 1, .OOM = 2}).ToStat()}) {
    EXPECT_EQ(s.Max, want);
    EXPECT_EQ(s.Faults, (Faults{.CPU = 2, .OOM = 4}));
    EXPECT_EQ(s.Samples, 2);
  }
}

TEST(Active, LeaveOutOnlyWhenCPUMemTasksAndFaultsAreAllZero) {
  struct Case {
    Usage max;
    Faults faults;
    bool want;
  } cases[] = {
      {{}, {}, false},          {{.EP = 3, .IO = 5, .IOPS = 5}, {}, false},  // EP and IO play no part
      {{.CPU = 0.1}, {}, true}, {{.Mem = 1}, {}, true},
      {{.NProc = 1}, {}, true}, {{}, {.OOM = 1}, true},
      {{}, {.IOPS = 1}, true},
  };
  for (const Case& c : cases) {
    records::Stat s;
    s.Max = c.max;
    s.Faults = c.faults;
    EXPECT_EQ(sampler::Active(s), c.want);
  }
}

}  // namespace
