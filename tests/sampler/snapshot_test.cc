// Fault snapshots through the real sampler on a fake node: when they are
// taken, which processes they list and with what CPU figures.
#include "sampler/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

using samplertest::Acct;
using samplertest::At;
using samplertest::FakeHost;
using samplertest::Reading;
using Figures = FakeHost::Figures;

constexpr int64_t kAlice = 1001, kBob = 1002;
const records::Limits kLimits{.CPUPercent = 100, .MemoryMB = 512, .Tasks = 50};

struct Names {
  std::vector<int64_t> pids;
  std::vector<double> cpu;
};

Names Of(const sampler::Snapshot& s) {
  Names n;
  for (const auto& p : s.Procs) n.pids.push_back(p.PID), n.cpu.push_back(p.CPU);
  return n;
}

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    host.Uptime(100000);
    host.Set(kAlice, {.usec = 0, .mem = 100 << 20, .pids = 3});
    host.Proc(kAlice, 301, "php-fpm: pool a", 1);
    host.Proc(kAlice, 302, "lsphp", 1);
    host.Proc(kAlice, 303, "bash", 1);
    host.Cmdline(301, std::string("php-fpm: pool a\0", 16));
    host.Cmdline(302, std::string("/usr/bin/lsphp\0-c\0/etc/php.ini\0", 31));
    host.Cmdline(303, std::string("bash\0-c\0echo \x1b[31mred\0", 22));
    host.Set(kBob, {.usec = 0, .mem = 1 << 20, .pids = 1});
    host.Proc(kBob, 401, "python3", 1);
  }
  // Both accounts at `t`: alice's processes with the given CPU ticks.
  void Sample(double t, uint64_t t301, uint64_t t302, uint64_t t303) {
    host.Stat(301, "php-fpm: pool a", 1, {.state = 'R', .utime = t301, .rssPages = 100});
    host.Stat(302, "lsphp", 1, {.utime = t302 / 2, .stime = t302 - t302 / 2, .rssPages = 200});
    host.Stat(303, "bash", 1, {.state = 'D', .utime = t303, .rssPages = 300});
    s.Sample(At(t), {Acct("alice", kAlice, kLimits), Acct("bob", kBob, kLimits)});
  }
  FakeHost host;
  sampler::Sampler s{host.reader(), host.procRoot(), At(0)};
};

// Alice nears her CPU limit, is throttled, then hits her memory limit three
// times: one snapshot per fault class a minute, each with the processes of
// its interval.
TEST_F(SnapshotTest, AccountCrossingItsLimitsGetsOneSnapshotPerClassAMinute) {
  Sample(0, 0, 0, 0);
  host.Set(kAlice, {.usec = 4500000, .mem = 200 << 20, .pids = 3});  // 90 % of her CPU limit: watched
  Sample(5, 200, 100, 150);
  EXPECT_TRUE(s.TakeSnapshots().empty());

  // Throttled in 2 of 50 periods, for 0.15 s.
  host.Set(kAlice,
           {.usec = 9500000, .throttled = 2, .mem = 300 << 20, .pids = 3, .periods = 59, .throttledUsec = 150000});
  Sample(10, 450, 250, 300);
  auto snaps = s.TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  const sampler::Snapshot& first = snaps[0];
  EXPECT_EQ(first.Account, "alice");
  EXPECT_EQ(first.UID, kAlice);
  EXPECT_EQ(first.At, At(10));
  EXPECT_EQ(first.Faults, (records::Faults{.CPU = 1}));
  EXPECT_EQ(first.Usage, (records::Usage{.CPU = 100, .Mem = 300 << 20, .EP = 2, .NProc = 3}));
  EXPECT_EQ(first.Limits, kLimits);
  EXPECT_EQ(first.Interval, 5);
  EXPECT_EQ(first.ThrottledUsec, 150000u);
  EXPECT_EQ(first.ThrottledPct, 4);
  // 250 ticks in 5 s is 50 %; 302 and 303 tie at 150 ticks (30 %) and the
  // larger resident set goes first.
  ASSERT_EQ(first.Procs.size(), 3u);
  EXPECT_EQ(first.Procs[0],
            (sampler::SnapProc{.PID = 301, .Cmd = "php-fpm: pool a", .CPU = 50, .RSS = 100 * 4096, .State = "R"}));
  EXPECT_EQ(
      first.Procs[1],
      (sampler::SnapProc{.PID = 303, .Cmd = "bash -c echo \x1b[31mred", .CPU = 30, .RSS = 300 * 4096, .State = "D"}));
  EXPECT_EQ(first.Procs[2],
            (sampler::SnapProc{
                .PID = 302, .Cmd = "/usr/bin/lsphp -c /etc/php.ini", .CPU = 30, .RSS = 200 * 4096, .State = "S"}));

  // Memory faults 5 s later: another class, its own snapshot, without
  // throttling figures (nothing was throttled in that interval).
  host.Set(kAlice, {.usec = 9600000, .throttled = 2, .mem = 512 << 20, .memMax = 3, .pids = 3, .periods = 59});
  Sample(15, 460, 260, 310);
  snaps = s.TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Faults, (records::Faults{.Mem = 3}));
  EXPECT_EQ(snaps[0].ThrottledUsec, 0u);
  // Memory again within the minute: none.
  host.Set(kAlice, {.usec = 9600000, .throttled = 2, .mem = 512 << 20, .memMax = 4, .pids = 3, .periods = 59});
  Sample(20, 460, 260, 360);
  EXPECT_TRUE(s.TakeSnapshots().empty());

  // Still faulting (and watched) at 75 s, a minute after the last memory
  // snapshot: the next one, over the last interval only.
  for (int t = 25; t <= 70; t += 5) Sample(t, 460, 260, 310 + 10 * (t - 15));
  host.Set(kAlice, {.usec = 9700000, .throttled = 2, .mem = 512 << 20, .memMax = 5, .pids = 3, .periods = 59});
  Sample(75, 960, 260, 910);
  snaps = s.TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].At, At(75));
  EXPECT_EQ(snaps[0].Faults, (records::Faults{.Mem = 1}));
  EXPECT_EQ(Of(snaps[0]).pids, (std::vector<int64_t>{301, 303, 302}));
  EXPECT_EQ(Of(snaps[0]).cpu, (std::vector<double>{100, 10, 0}));

  // Bob was busy but never at a limit: no snapshot, nothing kept.
  EXPECT_EQ(s.LastSnapshots(), (std::map<std::string, base::Time>{{"alice", At(75)}}));
}

// The rate limit of one account over a sequence of faulting samples: a
// class that had a snapshot within the minute takes none, whatever other
// classes do, and a snapshot marks every class it shows.
TEST(SnapshotDue, OnePerClassAMinute) {
  const struct {
    double t;
    records::Faults f;
    bool due;
  } steps[] = {
      {0, {.CPU = 1}, true},
      {30, {.CPU = 1}, false},
      {30.5, {.OOM = 1}, true},  // an OOM kill 30 s after a CPU snapshot
      {45, {.CPU = 1, .OOM = 2}, false},
      {59.9, {.CPU = 1}, false},
      {60, {.CPU = 1}, true},
      {70, {.CPU = 1, .Mem = 4}, true},  // marks cpu again
      {125, {.CPU = 1}, false},
      {130, {.CPU = 1, .EP = 1}, true},
      {131, {.NProc = 1, .IO = 1, .IOPS = 1}, true},
      {140, {.IO = 3}, false},
      {191, {.IO = 1}, true},
  };
  sampler::ClassTimes last;
  for (const auto& st : steps)
    EXPECT_EQ(sampler::SnapshotDue(st.f, At(st.t), sampler::kSnapshotSpacing, &last), st.due) << "at " << st.t;
}

TEST(Throttling, OverTheInterval) {
  const struct {
    cgroup::Counters prev, cur;
    uint64_t usec;
    double pct;
  } cases[] = {
      {{.NrThrottled = 5, .NrPeriods = 100, .ThrottledUsec = 1000},
       {.NrThrottled = 25, .NrPeriods = 150, .ThrottledUsec = 2501000},
       2500000,
       40},
      {{}, {.NrThrottled = 1, .NrPeriods = 3}, 0, 33.3},
      {{.NrPeriods = 7}, {.NrPeriods = 7}, 0, 0},                                          // no period ran
      {{.NrThrottled = 3, .NrPeriods = 10}, {.NrThrottled = 6, .NrPeriods = 12}, 0, 100},  // read apart: capped
      // A recreated slice counts from zero again.
      {{.NrThrottled = 90, .NrPeriods = 900, .ThrottledUsec = 9000000},
       {.NrThrottled = 2, .NrPeriods = 8, .ThrottledUsec = 4000},
       4000,
       25},
  };
  for (const auto& c : cases) {
    sampler::Throttled t = sampler::Throttling(c.prev, c.cur);
    EXPECT_EQ(t.usec, c.usec);
    EXPECT_EQ(t.pct, c.pct);
  }
}

// A fault with no warning (an OOM kill far below the limits): no earlier
// reading of the processes, so one started within the interval counts all
// its CPU, an older one its average since it started.
TEST_F(SnapshotTest, FaultOutOfTheBlueMeasuresFromProcessStart) {
  host.Uptime(1000);
  Sample(0, 0, 0, 0);
  EXPECT_TRUE(s.TakeSnapshots().empty());
  host.Set(kAlice, {.usec = 100000, .mem = 100 << 20, .oom = 1, .pids = 4});
  host.Proc(kAlice, 304, "php-cgi", 303);
  host.Stat(304, "php-cgi", 303, {.utime = 200, .start = 99800, .rssPages = 50});  // 2 s old, 2 s of CPU
  host.Cmdline(304, "");
  host.Comm(304, "php-cgi");
  // 301 has run 500 s (since 500 s after boot) and used 100 s of CPU.
  host.Stat(301, "php-fpm: pool a", 1, {.utime = 10000, .start = 50000, .rssPages = 100});
  s.Sample(At(5), {Acct("alice", kAlice, kLimits)});
  auto snaps = s.TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Faults, (records::Faults{.OOM = 1}));
  ASSERT_GE(snaps[0].Procs.size(), 2u);
  EXPECT_EQ(snaps[0].Procs[0],
            (sampler::SnapProc{
                .PID = 304, .Cmd = "[php-cgi]", .CPU = 40, .SinceStart = false, .RSS = 50 * 4096, .State = "S"}));
  EXPECT_EQ(snaps[0].Procs[1].PID, 301);
  EXPECT_EQ(snaps[0].Procs[1].CPU, 20);
  EXPECT_TRUE(snaps[0].Procs[1].SinceStart);
}

TEST_F(SnapshotTest, AtMostTenProcessesAndCommandLinesCut) {
  host.Set(kAlice, {.usec = 0, .mem = 500 << 20, .pids = 20});  // near the memory limit from the start
  for (int64_t pid = 500; pid < 515; pid++) host.Proc(kAlice, pid, "worker", 1);
  host.Cmdline(514, std::string(300, 'x') + '\0');
  s.Sample(At(0), {Acct("alice", kAlice, kLimits)});
  for (int64_t pid = 500; pid < 515; pid++) host.Stat(pid, "worker", 1, {.utime = static_cast<uint64_t>(pid - 490)});
  host.Set(kAlice, {.usec = 0, .mem = 512 << 20, .memMax = 1, .pids = 20});
  s.Sample(At(10), {Acct("alice", kAlice, kLimits)});
  auto snaps = s.TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  std::vector<int64_t> want;
  for (int64_t pid = 514; pid > 504; pid--) want.push_back(pid);
  EXPECT_EQ(Of(snaps[0]).pids, want);
  EXPECT_EQ(snaps[0].Procs[0].Cmd, std::string(256, 'x'));
}

TEST(NearLimit, EightyPercentOfALimitThatIsSet) {
  records::Limits l{.CPUPercent = 100, .MemoryMB = 10, .Tasks = 10, .EntryProcs = 5};
  EXPECT_TRUE(sampler::NearLimit({.Mem = 8 << 20}, l));
  EXPECT_TRUE(sampler::NearLimit({.CPU = 80}, l));
  EXPECT_TRUE(sampler::NearLimit({.EP = 4}, l));
  EXPECT_TRUE(sampler::NearLimit({.NProc = 8}, l));
  EXPECT_FALSE(sampler::NearLimit({.CPU = 79.9, .Mem = (8 << 20) - 1, .EP = 3, .NProc = 7}, l));
  EXPECT_FALSE(sampler::NearLimit({.CPU = 1000, .Mem = 1ull << 40, .EP = 100, .NProc = 1000}, {}));
}

}  // namespace
