#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

using samplertest::Acct;
using samplertest::At;

// Totals add up the same faults as the windows, across Close, and outlive
// the account's place in the list.
TEST(FaultTotals, SumTheWindowsFaultsAcrossClosesAndDroppedAccounts) {
  samplertest::FakeHost host;
  records::Limits limits{.EntryProcs = 1};
  host.Proc(1001, 300, "lsphp", 1);  // one entry process: an EP fault per counted sample
  sampler::Sampler s(host.reader(), host.procRoot(), At(0));
  auto sample = [&](double at, uint64_t throttled, uint64_t oom) {
    host.Set(1001, {.usec = 1000, .throttled = throttled, .oom = oom});
    s.Sample(At(at), {Acct("alice", 1001, limits)});
  };
  sample(1, 5, 0);  // first reading: no interval, counted nowhere
  EXPECT_TRUE(s.FaultTotals().empty());
  sample(2, 7, 1);
  records::Faults windowed = s.Close(At(3)).Accounts.at("alice").Faults;
  sample(4, 8, 1);
  sample(5, 8, 3);
  records::Faults second = s.Close(At(6)).Accounts.at("alice").Faults;
  s.Sample(At(7), {});  // alice leaves the list

  records::Faults want{.CPU = 2, .OOM = 3, .EP = 3};  // throttling grew twice
  EXPECT_EQ(s.FaultTotals(), (std::map<std::string, records::Faults>{{"alice", want}}));
  sampler::AddFaults(&windowed, second);
  EXPECT_EQ(windowed, want);
}

// The CPU counters grow by what the slice's own counters grew between
// readings, also over an interval without a rate (a clock that did not
// move), and a slice that went away and came back counts from its new
// first reading.
TEST(FaultTotals, CPUTimeGrowsWithTheSliceCountersFromTheFirstReading) {
  samplertest::FakeHost host;
  sampler::Sampler s(host.reader(), host.procRoot(), At(0));
  auto sample = [&](double at, uint64_t usec, uint64_t throttledUsec) {
    host.Set(1001, {.usec = usec, .throttledUsec = throttledUsec});
    s.Sample(At(at), {Acct("alice", 1001)});
  };
  sample(1, 5000000, 100);  // the base
  EXPECT_TRUE(s.AccountTotals().empty());
  sample(2, 6000000, 600);
  sample(2, 6500000, 700);  // same instant: no rate, but the growth counts
  sample(3, 7000000, 900);
  sampler::Totals want{.Faults = {}, .CPUUsec = 2000000, .ThrottledUsec = 800};
  EXPECT_EQ(s.AccountTotals().at("alice"), want);
  host.Remove(1001);
  s.Sample(At(4), {Acct("alice", 1001)});
  sample(5, 300, 0);  // a new slice: a new base
  sample(6, 1300, 0);
  want.CPUUsec += 1000;
  EXPECT_EQ(s.AccountTotals().at("alice"), want);
  EXPECT_EQ(s.FaultTotals().at("alice"), records::Faults{});
}

}  // namespace
