// The log lines of accounts hitting their limits: their figures, and at
// most one per account and class every ten minutes.
#include "agent/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_harness.h"

namespace {

using samplertest::At;

// The figures are the same for each snapshot; only time, account and faults vary, so the faults
// alone decide which lines are logged. The 1250000 microseconds of throttling appear in the cpu
// line as throttled_s=1.25.
sampler::Snapshot Snap(double t, const std::string& account, records::Faults f) {
  return {.At = At(t),
          .Account = account,
          .UID = 1001,
          .Faults = f,
          .Usage = {.CPU = 60.9, .Mem = 536870912, .EP = 5, .NProc = 40, .IO = 2000000, .IOPS = 95},
          .Limits = {.CPUPercent = 100, .MemoryMB = 512, .Tasks = 40, .IOMBps = 2, .IOPS = 100, .EntryProcs = 5},
          .Interval = 5,
          .ThrottledUsec = 1250000,
          .ThrottledPct = 45.5};
}

// Each class's line with its figures.
TEST(Notices, EachClassNamesItsFigures) {
  const struct {
    records::Faults f;
    const char* line;
  } cases[] = {
      {{.CPU = 1},
       R"(msg="account hit its cpu limit" user=alice cpu_pct=60.9 limit_pct=100 throttled_s=1.25 )"
       R"(throttled_periods_pct=45.5 interval_s=5)"},
      {{.Mem = 3}, R"(msg="account hit its memory limit" user=alice mem_bytes=536870912 limit_mb=512 events=3)"},
      {{.OOM = 2},
       R"(msg="account had processes killed at its memory limit" user=alice oom_kills=2 mem_bytes=536870912 )"
       R"(limit_mb=512)"},
      {{.NProc = 4}, R"(msg="account hit its tasks limit" user=alice tasks=40 limit=40 events=4)"},
      {{.EP = 1}, R"(msg="account hit its entry processes limit" user=alice ep=5 limit=5)"},
      {{.IO = 1}, R"(msg="account hit its io limit" user=alice io_bps=2000000 limit_mbps=2)"},
      {{.IOPS = 1}, R"(msg="account hit its iops limit" user=alice iops=95 limit=100)"},
  };
  for (const auto& c : cases) {
    // A new Notices for each case, so that an earlier line cannot silence this one.
    daemontest::Lines lines;
    base::Logger log(base::Level::kInfo, lines.Sink(), [] { return At(0); });
    agent::Notices n;
    n.Log(log, {Snap(0, "alice", c.f)});
    auto all = lines.All();
    ASSERT_EQ(all.size(), 1u) << c.line;
    // The newline right after the expected text makes it the end of the line, so an extra figure
    // would fail.
    EXPECT_NE(all[0].find(std::string(" level=INFO ") + c.line + "\n"), std::string::npos) << all[0];
  }
}

// A sequence of snapshots and the lines it gives: by account and class.
TEST(Notices, OncePerAccountAndClassEveryTenMinutes) {
  // The ten minutes run from the last line logged, not from the last hit: alice's cpu line at 0 s
  // is due again at 600 s despite the silent hits at 60, 90 and 599. The bound is inclusive: her
  // memory line of 90 s stays silent at 689 and returns at 690. Bob's lines keep their own time.
  const struct {
    double t;
    const char* account;
    records::Faults f;
    std::vector<std::string> msgs;  // the classes' words logged
  } steps[] = {
      {0, "alice", {.CPU = 1}, {"cpu"}},
      {60, "alice", {.CPU = 1}, {}},
      {90, "alice", {.CPU = 1, .Mem = 2}, {"memory"}},  // a new class for alice
      {95, "bob", {.CPU = 1, .Mem = 1}, {"cpu", "memory"}},
      {599, "alice", {.CPU = 1, .OOM = 1}, {"oom"}},
      {600, "alice", {.CPU = 1}, {"cpu"}},
      {689, "alice", {.Mem = 1}, {}},
      {690, "alice", {.Mem = 1}, {"memory"}},
      {4000, "bob", {.CPU = 1}, {"cpu"}},  // long quiet: due again
      {4001, "alice", {.CPU = 1, .EP = 1, .IOPS = 1}, {"cpu", "entry processes", "iops"}},
  };
  daemontest::Lines lines;
  // The logger's clock stands still, so the ten minutes can only be measured by the snapshots' own
  // times.
  base::Logger log(base::Level::kInfo, lines.Sink(), [] { return At(0); });
  agent::Notices n;
  for (const auto& st : steps) {
    // `lines` keeps growing over the steps; what lies beyond this size belongs to the current one.
    size_t before = lines.All().size();
    n.Log(log, {Snap(st.t, st.account, st.f)});
    auto all = lines.All();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); i++) {
      EXPECT_NE(all[i].find(std::string("user=") + st.account), std::string::npos) << all[i];
      // Tested first because this line also ends in "its memory limit" and would otherwise be read
      // as the memory class.
      if (all[i].find("processes killed") != std::string::npos) {
        got.push_back("oom");
        continue;
      }
      // Cuts out the words between "its " and " limit": "hit its entry processes limit" gives
      // "entry processes".
      size_t from = all[i].find("its ") + 4, to = all[i].find(" limit\"");
      got.push_back(all[i].substr(from, to - from));
    }
    EXPECT_EQ(got, st.msgs) << "at " << st.t;
  }
}

}  // namespace
