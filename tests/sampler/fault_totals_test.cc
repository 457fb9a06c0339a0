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

}  // namespace
