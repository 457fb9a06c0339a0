// Quiet readings of slices without a task: the same figures as full
// readings, with any doubt read in full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

using samplertest::Acct;
using samplertest::At;
using samplertest::Reading;

class QuietTest : public ::testing::Test {
 protected:
  QuietTest() { plain.SetReadings({.listing = false, .quiet = false}); }

  void Events(int64_t uid, bool populated) {
    testutil::WriteFile(host.slice(uid) + "/cgroup.events",
                        populated ? "populated 1\nfrozen 0\n" : "populated 0\nfrozen 0\n");
  }
  void Slice(int64_t uid, const Reading& r) {
    host.Set(uid, r);
    if (!std::filesystem::exists(host.slice(uid) + "/cgroup.events")) Events(uid, r.pids > 0);
  }
  // Both samplers at `t`; their figures must agree.
  void Step(double t) {
    quiet.Sample(At(t), accounts);
    plain.Sample(At(t), accounts);
    ASSERT_EQ(quiet.Current(), plain.Current()) << "at " << t;
  }
  void Close(double t) {
    records::Window a = quiet.Close(At(t)), b = plain.Close(At(t));
    EXPECT_EQ(a.Accounts, b.Accounts);
  }

  samplertest::FakeHost host;
  sampler::Sampler quiet{host.reader(), host.procRoot(), At(0)};
  sampler::Sampler plain{host.reader(), host.procRoot(), At(0)};
  std::vector<records::Account> accounts = {Acct("alice", 1001), Acct("bob", 1002), Acct("carol", 1003)};
};

// Three readings find the slice empty with its CPU time unchanged: the
// fourth reads memory and IO only, which still move (page cache reclaimed,
// IO written back after the last process left).
TEST_F(QuietTest, EmptySliceReadsMemoryAndIOAlone) {
  Reading idle{.usec = 5000000, .mem = 1 << 20, .pids = 0, .wbytes = 1000};
  Slice(1001, idle);
  for (double t : {0, 5, 10}) Step(t);
  idle.mem = 1 << 19;
  idle.wbytes += 4096 * 50;
  idle.wios += 5;
  idle.memMax = 1;  // the limit lowered below what is charged
  host.Set(1001, idle);
  Step(15);
  EXPECT_EQ(quiet.Current().at("alice").IO, 4096 * 10);
  EXPECT_EQ(quiet.Current().at("alice").IOPS, 1);
  // What the kernel never does, CPU time without a signal of a task coming
  // in, shows that nothing else of the slice was read.
  idle.usec += 2500000;
  host.Set(1001, idle);
  quiet.Sample(At(20), accounts);
  EXPECT_EQ(quiet.Current().at("alice").CPU, 0);
  plain.Sample(At(20), accounts);
  EXPECT_EQ(plain.Current().at("alice").CPU, 50);
}

// A process that lived between two samples signalled its coming and going:
// the next reading is a full one and counts its CPU time.
TEST_F(QuietTest, ProcessBetweenTwoSamplesGetsAFullReading) {
  Reading r{.usec = 5000000, .pids = 0};
  Slice(1001, r);
  Slice(1002, r);
  for (double t : {0, 5, 10, 15}) Step(t);
  Events(1001, true);
  r.usec += 2500000;
  host.Set(1001, r);
  Events(1001, false);
  Step(20);
  EXPECT_EQ(quiet.Current().at("alice").CPU, 50);
  // Back to quiet after two readings that find it empty again.
  for (double t : {25, 30, 35}) Step(t);
  Close(40);
}

// Signals lost to a full queue: every slice is read in full.
TEST_F(QuietTest, LostSignalsGiveFullReadings) {
  Reading r{.usec = 5000000, .pids = 0};
  for (int64_t uid : {1001, 1002, 1003}) Slice(uid, r);
  for (double t : {0, 5, 10, 15}) Step(t);
  int f1 = ::open((host.slice(1001) + "/cgroup.events").c_str(), O_WRONLY | O_CLOEXEC);
  int f2 = ::open((host.slice(1002) + "/cgroup.events").c_str(), O_WRONLY | O_CLOEXEC);
  for (int i = 0; i <= 20000; i++) ASSERT_EQ(::pwrite(i % 2 ? f1 : f2, "p", 1, 0), 1);
  ::close(f1);
  ::close(f2);
  for (int64_t uid : {1001, 1002}) Events(uid, false);
  r.usec += 2500000;  // carol's, without a signal: seen only by a full reading
  host.Set(1003, r);
  quiet.Sample(At(20), accounts);
  EXPECT_EQ(quiet.Current().at("carol").CPU, 50);
}

// A slice removed and made again between two samples is a new group: a
// full reading, whose lower counters count whole.
TEST_F(QuietTest, SliceMadeAgainGetsAFullReading) {
  Slice(1001, {.usec = 5000000, .mem = 4096, .pids = 0});
  for (double t : {0, 5, 10, 15}) Step(t);
  host.Remove(1001);
  Slice(1001, {.usec = 1250000, .mem = 8192, .pids = 0});
  Step(20);
  EXPECT_EQ(quiet.Current().at("alice").CPU, 25);
  Close(21);
}

// Slices that show tasks, or whose cgroup.events cannot be watched, are
// read in full every time.
TEST_F(QuietTest, BusyOrUnwatchableSlicesStayFull) {
  Slice(1001, {.usec = 5000000, .pids = 3});
  host.Set(1002, {.usec = 5000000, .pids = 0});  // no cgroup.events
  host.Proc(1001, 300, "php-fpm", 1);
  for (double t : {0, 5, 10, 15}) Step(t);
  host.Set(1001, {.usec = 7500000, .pids = 3});
  host.Set(1002, {.usec = 7500000, .pids = 0});
  Step(20);
  EXPECT_EQ(quiet.Current().at("alice").CPU, 50);
  EXPECT_EQ(quiet.Current().at("bob").CPU, 50);
  EXPECT_EQ(quiet.Current().at("alice").EP, 1);
}

// The pass's walks handed out first and given back: the same figures, and
// a slice whose listing was forgotten (a process moved in) is walked anew.
TEST_F(QuietTest, ListedWalksGiveTheSameCounts) {
  Slice(1001, {.usec = 1, .pids = 2});
  Slice(1002, {.usec = 1, .pids = 1});
  host.Proc(1001, 300, "php-fpm", 1);
  host.Proc(1001, 301, "php-fpm", 300);
  host.Proc(1002, 400, "lsphp", 1);
  for (double t : {0, 5}) {
    std::optional<cgroup::Membership> m = quiet.List(At(t), accounts);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Lists(1001, 301));
    host.Proc(1002, 401, "lsphp", 1);  // moved in after the walks
    m->Forget(1002, 401);
    quiet.Sample(At(t), accounts, &*m);
    plain.Sample(At(t), accounts);
    EXPECT_EQ(quiet.Current(), plain.Current());
  }
  EXPECT_EQ(quiet.Current().at("bob").EP, 2);
  EXPECT_FALSE(plain.List(At(10), accounts)) << "listing off";
}

}  // namespace
