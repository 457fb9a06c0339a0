/*
 * Drives a real sampler against a fake host whose cgroup counters and process entries are
 * rewritten between passes, then checks the current figures, the closed windows and the warnings.
 * A test sets the host, calls Sample with an instant and an account list, changes the host and
 * samples again. Rates and faults come from the difference between two readings, so most figures
 * need at least two passes. Close hands over what has been accumulated and begins the next window,
 * while Current goes on showing the latest levels.
 */
#include "sampler/sampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"

namespace {

using records::Usage;
using samplertest::Acct;
using samplertest::At;
using samplertest::FakeHost;
using samplertest::Reading;

class SamplerTest : public ::testing::Test {
 protected:
  // Gives a sampler with no earlier readings, so an account's first Sample after it sets a
  // baseline. `start` also becomes the start of the first window, cut to the whole second.
  sampler::Sampler make(double start = 0) { return sampler::Sampler(host.reader(), host.procRoot(), At(start)); }
  FakeHost host;
};

// With no earlier reading to subtract, the 9 s of CPU time and the 500 bytes read must not show up
// as rates. Memory, task count and entry processes are levels and show at once. The window still
// spans 0 to 2 s although it holds no account.
TEST_F(SamplerTest, FirstReadingShowsLevelsWithoutRatesAndIsNotAccumulated) {
  host.Set(1001, {.usec = 9000000, .mem = 4096, .pids = 6, .rbytes = 500});
  host.Proc(1001, 300, "php-fpm: pool a", 1);
  auto s = make();
  s.Sample(At(1), {Acct("alice", 1001)});
  EXPECT_EQ(s.Current(), (std::map<std::string, Usage>{{"alice", {.Mem = 4096, .EP = 1, .NProc = 6}}}));
  records::Window w = s.Close(At(2));
  EXPECT_TRUE(w.Accounts.empty());
  EXPECT_EQ(base::FormatRFC3339Nano(w.Start), "2024-05-01T12:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(w.End), "2024-05-01T12:00:02Z");
}

// Two readings 5 s apart give one sample. CPU is 2500000 us over 5 s, so 50 %; IO is 47.5 MB read
// plus 2.5 MB written over 5 s, so 10 MB/s; IOPS is 25 operations over 5 s, so 5.
TEST_F(SamplerTest, SecondReadingGivesRatesFaultsAndASample) {
  records::Limits limits{.IOMBps = 10, .EntryProcs = 1};
  host.Set(1001, {.usec = 1000000, .throttled = 4, .mem = 100, .memMax = 1, .pids = 3, .pidsMax = 0, .rbytes = 0});
  host.Proc(1001, 300, "lsphp", 1);
  auto s = make();
  s.Sample(At(10), {Acct("alice", 1001, limits)});
  host.Set(1001, {.usec = 3500000,
                  .throttled = 7,
                  .mem = 200,
                  .memMax = 4,
                  .oom = 1,
                  .pids = 5,
                  .pidsMax = 2,
                  .rbytes = 47500000,
                  .wbytes = 2500000,
                  .rios = 10,
                  .wios = 15});
  s.Sample(At(15), {Acct("alice", 1001, limits)});
  Usage want{.CPU = 50, .Mem = 200, .EP = 1, .NProc = 5, .IO = 10000000, .IOPS = 5};
  EXPECT_EQ(s.Current().at("alice"), want);
  records::Window w = s.Close(At(16));
  ASSERT_EQ(w.Accounts.count("alice"), 1u);
  records::Stat st = w.Accounts.at("alice");
  // Average and maximum are the same because the window holds a single sample.
  EXPECT_EQ(st.Avg, want);
  EXPECT_EQ(st.Max, want);
  // Throttling counts once per sample, although the counter rose by 3, while memory (4 - 1) and
  // task faults (2 - 0) count events. EP faults because one entry process reaches the limit of 1.
  // IO faults because reads alone run at 9.5 MB/s, 95 % of the limit. IOPS has no limit, so no
  // fault.
  EXPECT_EQ(st.Faults, (records::Faults{.CPU = 1, .Mem = 3, .OOM = 1, .NProc = 2, .EP = 1, .IO = 1, .IOPS = 0}));
  EXPECT_EQ(st.Samples, 1);
}

// A PHP process counts unless it is the parent of another PHP process in the slice. The count
// comes from the process lists, not from the pids counter, which stays at 1 here while up to five
// processes are listed.
TEST_F(SamplerTest, EntryProcessesCountPHPWorkersNotTheirPHPParents) {
  struct Proc {
    int64_t pid;
    const char* comm;
    int64_t ppid;
    const char* scope;
  };
  struct Case {
    std::vector<Proc> procs;
    int64_t want;
  } cases[] = {
      // A php-fpm master with four workers.
      {{{10, "php-fpm", 1, "a.scope"},
        {11, "php-fpm: pool www", 10, "a.scope"},
        {12, "php-fpm: pool www", 10, "a.scope"},
        {13, "php-fpm: pool b", 10, "b.scope"},
        {14, "php-fpm: pool b", 10, "b.scope"}},
       4},
      // An lsphp parent with two lsphp children and a php-cgi child.
      {{{20, "lsphp", 1, "a.scope"},
        {21, "lsphp", 20, "a.scope"},
        {22, "lsphp", 20, "a.scope"},
        {23, "php-cgi", 20, "a.scope"}},
       3},
      // A lone worker whose master lives outside the slice; a shell, which
      // does not count but spares its PHP child; a php-cgi8.1 that does not
      // count; a PID listed twice that counts once.
      {{{30, "lsphp", 999, "a.scope"},
        {31, "bash", 1, "a.scope"},
        {32, "php-cgi8.1", 31, "a.scope"},
        {33, "php-fpm", 31, "a.scope"},
        {30, "lsphp", 999, "b.scope"}},
       2},
  };
  int64_t uid = 2000;
  for (const Case& c : cases) {
    // A new uid for each case gives it a slice of its own, so processes of an earlier case cannot
    // add to the count.
    uid++;
    host.Set(uid, {.pids = 1});
    for (const Proc& p : c.procs) host.Proc(uid, p.pid, p.comm, p.ppid, p.scope);
    auto s = make();
    s.Sample(At(1), {Acct("u", uid)});
    EXPECT_EQ(s.Current().at("u").EP, c.want) << "case uid " << uid;
  }
}

// Three PIDs are listed but only 40 has a readable stat, so the result is 1. A process that cannot
// be read is skipped without failing the pass or hiding the others.
TEST_F(SamplerTest, UnreadableStatLeavesTheProcessOut) {
  host.Set(1001, {});
  host.Proc(1001, 40, "php-fpm", 1);
  host.Proc(1001, 41, "php-fpm", 1);
  std::filesystem::remove(host.procRoot() + "/41/stat");  // exited between listing and reading
  testutil::WriteFile(host.slice(1001) + "/app.scope/cgroup.procs", "40\n41\n42\n");  // 42 has no stat at all
  auto s = make();
  s.Sample(At(1), {Acct("alice", 1001)});
  EXPECT_EQ(s.Current().at("alice").EP, 1);
}

// A missing slice removes the account from Current and drops its baseline, but the sample already
// in the window stays.
TEST_F(SamplerTest, VanishedSliceDropsCurrentAndStartsOverButKeepsTheWindow) {
  host.Set(1001, {.usec = 0, .mem = 1});
  auto s = make();
  s.Sample(At(1), {Acct("alice", 1001)});
  host.Set(1001, {.usec = 1000000, .mem = 1});
  s.Sample(At(2), {Acct("alice", 1001)});  // one sample: 100 %
  host.Remove(1001);
  s.Sample(At(3), {Acct("alice", 1001)});
  EXPECT_EQ(s.Current().count("alice"), 0u);
  // Recreated: counters restart, and the first reading after is not a sample.
  host.Set(1001, {.usec = 500000, .mem = 1});
  s.Sample(At(4), {Acct("alice", 1001)});
  // Had the reading from 2 s survived, the lower counter would look like a reset and 500000 us
  // over 2 s would show as 25 %.
  EXPECT_DOUBLE_EQ(s.Current().at("alice").CPU, 0);
  host.Set(1001, {.usec = 750000, .mem = 1});
  s.Sample(At(5), {Acct("alice", 1001)});  // 25 %
  records::Stat st = s.Close(At(6)).Accounts.at("alice");
  // The two samples are 100 % at 2 s and 25 % at 5 s, which average 62.5 %. The readings at 3 s
  // and 4 s add none.
  EXPECT_EQ(st.Samples, 2);
  EXPECT_DOUBLE_EQ(st.Max.CPU, 100);
  EXPECT_DOUBLE_EQ(st.Avg.CPU, 62.5);
}

// An account whose uid was never resolved (0, or below) would read root's
// own slice: root's usage and processes under the customer's name.
TEST_F(SamplerTest, UnresolvedUIDIsNeverReadNotEvenAPopulatedRootSlice) {
  host.Set(0, {.usec = 0, .mem = 1 << 20, .pids = 40});
  host.Proc(0, 300, "php-fpm: pool root", 1);
  auto s = make();
  for (int t = 1; t <= 3; t++) {
    // The counters grow on each pass, so if the slice were read it would show 90 % CPU and a
    // throttling fault, and the empty results below would fail.
    host.Set(
        0,
        {.usec = static_cast<uint64_t>(t) * 900000, .throttled = static_cast<uint64_t>(t), .mem = 1 << 20, .pids = 40});
    s.Sample(At(t), {Acct("ghost", 0), Acct("minus", -1)});
  }
  EXPECT_TRUE(s.Current().empty());
  EXPECT_TRUE(s.Close(At(4)).Accounts.empty());
  EXPECT_TRUE(s.TakeSnapshots().empty());
}

// Leaving the account list differs from losing the slice: Current keeps the last figures, here
// 200000 us over 1 s or 20 %, but the baseline goes. The sample is handed out by the next Close
// and not repeated by the one after.
TEST_F(SamplerTest, DroppedAccountKeepsCurrentLosesItsReadingAndClosesOnce) {
  host.Set(1001, {.usec = 0, .mem = 8});
  host.Set(1002, {.usec = 0, .mem = 8});
  auto s = make();
  s.Sample(At(1), {Acct("alice", 1001), Acct("bob", 1002)});
  host.Set(1002, {.usec = 200000, .mem = 9});
  s.Sample(At(2), {Acct("alice", 1001), Acct("bob", 1002)});
  s.Sample(At(3), {Acct("alice", 1001)});  // bob leaves the list
  EXPECT_EQ(s.Current().at("bob"), (Usage{.CPU = 20, .Mem = 9}));
  EXPECT_EQ(s.Close(At(4)).Accounts.count("bob"), 1u);
  EXPECT_EQ(s.Close(At(5)).Accounts.count("bob"), 0u);
  // Listed again: its old reading is gone, so this is a first reading.
  host.Set(1002, {.usec = 900000, .mem = 9});
  s.Sample(At(6), {Acct("alice", 1001), Acct("bob", 1002)});
  // Measured from the reading at 2 s, this would be 700000 us over 4 s, or 17.5 %.
  EXPECT_DOUBLE_EQ(s.Current().at("bob").CPU, 0);
}

// A repeated instant leaves no time to divide by, so Current and the sample count stay as they
// were. The new counters still become the baseline: the next pass measures 100000 us over 1 s, not
// the 600000 us since the older reading.
TEST_F(SamplerTest, SameInstantTwiceOnlyReplacesTheReading) {
  host.Set(1001, {.usec = 0, .mem = 8});
  auto s = make();
  s.Sample(At(1), {Acct("alice", 1001)});
  host.Set(1001, {.usec = 1000000, .mem = 8});
  s.Sample(At(2), {Acct("alice", 1001)});  // 100 %
  host.Set(1001, {.usec = 1500000, .mem = 99});
  s.Sample(At(2), {Acct("alice", 1001)});  // no interval: nothing but the reading changes
  EXPECT_EQ(s.Current().at("alice"), (Usage{.CPU = 100, .Mem = 8}));
  host.Set(1001, {.usec = 1600000, .mem = 8});
  s.Sample(At(3), {Acct("alice", 1001)});  // measured from the replaced reading: 10 %
  EXPECT_DOUBLE_EQ(s.Current().at("alice").CPU, 10);
  EXPECT_EQ(s.Close(At(4)).Accounts.at("alice").Samples, 2);
}

// Only `sec` is shifted, so `mono` still advances 5 s between passes and 2500000 us gives 50 %
// both times. Dividing by wall time would give a negative interval first and more than a day next.
TEST_F(SamplerTest, RatesFollowTheMonotonicClockAcrossWallClockJumps) {
  host.Set(1001, {.usec = 0});
  auto s = make();
  base::Time t0 = At(100);
  s.Sample(t0, {Acct("alice", 1001)});
  host.Set(1001, {.usec = 2500000});
  base::Time back = At(105);
  back.sec -= 3600;  // the wall clock was set back an hour meanwhile
  s.Sample(back, {Acct("alice", 1001)});
  EXPECT_DOUBLE_EQ(s.Current().at("alice").CPU, 50);
  host.Set(1001, {.usec = 5000000});
  base::Time ahead = At(110);
  ahead.sec += 86400;
  s.Sample(ahead, {Acct("alice", 1001)});
  EXPECT_DOUBLE_EQ(s.Current().at("alice").CPU, 50);
}

// Fractions are cut, not rounded: 0.25 becomes 0, 7.6 becomes 7 and 12.9 becomes 12. Starting the
// second window at the cut end of the first leaves no gap or overlap between them.
TEST_F(SamplerTest, WindowsEndOnTheWholeSecondAndTheNextStartsThere) {
  auto s = make(0.25);
  records::Window first = s.Close(At(7.6));
  records::Window second = s.Close(At(12.9));
  EXPECT_EQ(base::FormatRFC3339Nano(first.Start), "2024-05-01T12:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(first.End), "2024-05-01T12:00:07Z");
  EXPECT_EQ(base::FormatRFC3339Nano(second.Start), "2024-05-01T12:00:07Z");
  EXPECT_EQ(base::FormatRFC3339Nano(second.End), "2024-05-01T12:00:12Z");
  // The end of a window carries no monotonic reading, only wall time.
  EXPECT_EQ(first.End.mono, 0);
}

// An account with zero usage is left out of the window unless it had a fault. The kill at 2 s
// keeps "oom", the memory level keeps "mem", and "idle" has neither.
TEST_F(SamplerTest, AnAccountWhoseOnlyActivityIsAnOOMKillIsKept) {
  host.Set(1001, {});
  host.Set(1002, {});
  host.Set(1003, {.mem = 4096});
  auto s = make();
  std::vector<records::Account> all{Acct("oom", 1001), Acct("idle", 1002), Acct("mem", 1003)};
  s.Sample(At(1), all);
  host.Set(1001, {.oom = 1});
  s.Sample(At(2), all);
  records::Window w = s.Close(At(3));
  ASSERT_EQ(w.Accounts.size(), 2u);
  EXPECT_EQ(w.Accounts.at("oom").Faults.OOM, 1);
  EXPECT_EQ(w.Accounts.at("mem").Avg.Mem, 4096u);
}

// An account whose own groups cut the walk is warned about once while it
// lasts, and again when it comes back; the other accounts are untouched.
TEST_F(SamplerTest, WalkCutAtABoundIsWarnedOncePerEpisode) {
  std::vector<std::string> lines;
  // The sink collects each line for the checks below, and the fixed clock keeps the time in the
  // log lines constant.
  base::Logger log{base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); }, [] { return At(0); }};
  sampler::Sampler s(host.reader(), host.procRoot(), At(0), log);
  host.Set(1001, {.pids = 1});
  host.Set(1002, {.pids = 1});
  host.Proc(1002, 400, "php-fpm: pool b", 1);
  auto wide = [&](int n) {
    for (int i = 0; i < n; i++) std::filesystem::create_directories(host.slice(1001) + "/own/g" + std::to_string(i));
  };
  // 4200 groups exceed the bound of 4096 groups for one slice, so the walk is cut on each of the
  // three passes that follow, yet only the first one logs.
  wide(4200);
  const std::vector<records::Account> accounts = {Acct("mallory", 1001), Acct("bob", 1002)};
  for (int i = 1; i <= 3; i++) s.Sample(At(i), accounts);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"cgroup walk of the slice cut at a bound; entry processes may be "
                          "undercounted\" user=mallory uid=1001 groups=4096 max_groups=4096 max_depth=64"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(s.Current().at("bob").EP, 1);

  std::filesystem::remove_all(host.slice(1001) + "/own");
  // This pass walks the whole slice again, which ends the episode. Without it the next cut would
  // still belong to the first one and log nothing.
  s.Sample(At(4), accounts);
  wide(4200);
  s.Sample(At(5), accounts);
  s.Sample(At(6), accounts);
  EXPECT_EQ(lines.size(), 2u);
}

// Hostile trees in many accounts cost the pass at most the node's pool
// beyond the allowances: each hostile account is cut at its share (warned
// once) and the ordinary accounts listed after them still count all their
// workers, one of them behind a hundred groups of its own.
TEST_F(SamplerTest, NodeWideWalkBudgetIsSharedFairly) {
  std::vector<std::string> lines;
  base::Logger log{base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); }, [] { return At(0); }};
  sampler::Sampler s(host.reader(), host.procRoot(), At(0), log);
  // Each tree of 2600 groups stays under the 4096 allowed for one slice, so a cut here comes from
  // the shared budget. Together the four hold over 10400 groups.
  constexpr int kHostile = 4, kGroups = 2600;
  std::vector<records::Account> accounts;
  for (int h = 0; h < kHostile; h++) {
    int64_t uid = 2001 + h;
    host.Set(uid, {.pids = 1});
    for (int i = 0; i < kGroups; i++)
      std::filesystem::create_directories(host.slice(uid) + "/own/g" + std::to_string(i));
    accounts.push_back(Acct("hostile" + std::to_string(h), uid));
  }
  host.Set(1002, {.pids = 1});
  host.Proc(1002, 400, "php-fpm: pool b", 1);
  host.Set(1003, {.pids = 1});
  for (int i = 0; i < 100; i++) std::filesystem::create_directories(host.slice(1003) + "/own/g" + std::to_string(i));
  host.Proc(1003, 500, "lsphp", 1, "zz.scope");
  accounts.push_back(Acct("carol", 1003));
  accounts.push_back(Acct("bob", 1002));

  // The second pass cuts the same accounts again and must add no lines, which the count below
  // confirms.
  for (int i = 1; i <= 2; i++) s.Sample(At(i), accounts);
  EXPECT_EQ(s.Current().at("bob").EP, 1);
  EXPECT_EQ(s.Current().at("carol").EP, 1);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kHostile));
  size_t spent = 0;
  for (int h = 0; h < kHostile; h++) {
    const std::string& l = lines[static_cast<size_t>(h)];
    // The space after the name keeps hostile1 from matching a longer name such as hostile10.
    EXPECT_NE(l.find("user=hostile" + std::to_string(h) + " "), std::string::npos) << l;
    size_t at = l.find(" groups=");
    ASSERT_NE(at, std::string::npos) << l;
    // " groups=" is 8 characters long, so parsing starts at the first digit and stops at the space
    // after the number.
    spent += std::stoul(l.substr(at + 8));
  }
  EXPECT_LE(spent, sampler::kWalkPool + kHostile * sampler::kWalkAllowance);
  EXPECT_GE(spent, sampler::kWalkPool / 2);  // the pool is used, not left idle
}

}  // namespace
