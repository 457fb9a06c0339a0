// The node's figures of a window and the accounts' throttling beside it.
#include "sampler/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

using samplertest::Acct;
using samplertest::At;
using samplertest::FakeHost;

// Captured from a 2-CPU guest (the counters shortened).
constexpr char kStat[] = "cpu  818135 651 112862 852060 5283 0 3060 1398 0 0\n"
                         "cpu0 57552 36 6689 54416 517 0 900 96 0 0\n"
                         "cpu1 54003 33 7290 57504 312 0 389 91 0 0\n"
                         "intr 151092271 0 9 0\nctxt 329116582\nbtime 1766044373\nprocesses 1041920\n";

TEST(NodeParse, KernelTexts) {
  sampler::NodeCounters c;
  ASSERT_TRUE(sampler::ParseNodeStat(kStat, &c));
  // Only the numbered cpu0 and cpu1 lines count; the leading "cpu" line is their sum.
  EXPECT_EQ(c.cpus, 2);
  // Idle (852060) and iowait (5283) are left out of busy, and steal is kept apart. The total below
  // takes them all in.
  EXPECT_EQ(c.busyTicks, 818135u + 651 + 112862 + 0 + 3060);
  EXPECT_EQ(c.stealTicks, 1398u);
  EXPECT_EQ(c.totalTicks, 818135u + 651 + 112862 + 852060 + 5283 + 0 + 3060 + 1398);
  // A field that is not a number fails the parse, and so does a text with no cpu line.
  EXPECT_FALSE(sampler::ParseNodeStat("cpu  1 x 3\n", &c));
  EXPECT_FALSE(sampler::ParseNodeStat("intr 5\n", &c));

  uint64_t avail = 0, total = 0;
  EXPECT_TRUE(sampler::ParseMemInfo("MemTotal:       16314912 kB\nMemFree:  100 kB\nMemAvailable:   12140252 kB\n",
                                    &avail, &total));
  // The kernel's kB are units of 1024 bytes, and the results are in bytes.
  EXPECT_EQ(avail, 12140252ull * 1024);
  EXPECT_EQ(total, 16314912ull * 1024);
  EXPECT_FALSE(sampler::ParseMemInfo("MemTotal: 5 kB\n", &avail, &total));  // a kernel before MemAvailable

  uint64_t some = 0, full = 0;
  EXPECT_TRUE(sampler::ParsePressure("some avg10=0.84 avg60=2.46 avg300=9.57 total=109993979\n"
                                     "full avg10=0.00 avg60=0.00 avg300=0.00 total=42\n",
                                     &some, &full));
  EXPECT_EQ(some, 109993979u);
  EXPECT_EQ(full, 42u);
  EXPECT_FALSE(sampler::ParsePressure("", &some, &full));
}

TEST(NodeParse, WindowBetweenReadings) {
  sampler::NodeCounters a{.hasStat = true,
                          .totalTicks = 1000,
                          .busyTicks = 100,
                          .stealTicks = 10,
                          .cpus = 4,
                          .hasPSI = true,
                          .cpuSome = 5,
                          .memSome = 1,
                          .memFull = 1,
                          .ioSome = 7,
                          .ioFull = 2};
  sampler::NodeCounters b = a;
  b.totalTicks = 3400, b.busyTicks = 2000, b.stealTicks = 130, b.cpuSome = 1'000'005, b.ioSome = 6;
  // The last argument is ticks per second: 2400 total ticks become 24 s, 1900 busy ticks 19 s and
  // 120 steal ticks 1.2 s.
  sampler::NodeWindow w = sampler::NodeBetween(a, b, 100);
  EXPECT_TRUE(w.hasStat);
  EXPECT_DOUBLE_EQ(w.cpuSeconds, 24);
  EXPECT_DOUBLE_EQ(w.busySeconds, 19);
  EXPECT_DOUBLE_EQ(w.stealSeconds, 1.2);
  EXPECT_EQ(w.cpuSome, 1'000'000u);
  EXPECT_EQ(w.ioSome, 0u);  // a counter that went back (a reset) reads as none
  // Pressure needs both ends of the window; one reading without it is enough to clear the flag.
  b.hasPSI = false;
  EXPECT_FALSE(sampler::NodeBetween(a, b, 100).hasPSI);
}

// The sampler reads meminfo once a sample and stat and pressure at the
// window's ends, all under its procfs root; the accounts' throttling is the
// sum of the samples' deltas.
TEST(NodeWindowOfSampler, FromTheStandInNode) {
  FakeHost host;
  const std::string proc = host.procRoot();
  // All busy time goes into the first field and idle into the fourth. The single cpu0 line is what
  // makes the node's CPU count 1.
  auto stat = [&](uint64_t busy, uint64_t idle) {
    testutil::WriteFile(proc + "/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                            " 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n");
  };
  auto mem = [&](uint64_t availKB) {
    testutil::WriteFile(proc + "/meminfo", "MemTotal: 8000000 kB\nMemAvailable: " + std::to_string(availKB) + " kB\n");
  };
  auto pressure = [&](uint64_t cpu) {
    for (const char* f : {"cpu", "memory", "io"})
      testutil::WriteFile(proc + "/pressure/" + f,
                          "some avg10=0 avg60=0 avg300=0 total=" + std::to_string(std::string(f) == "cpu" ? cpu : 0) +
                              "\nfull avg10=0 avg60=0 avg300=0 total=0\n");
  };
  // The figures written to stat are scaled by the system's own tick rate, so the expected seconds
  // hold whatever that rate is.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The node's files are in place before the sampler is made, because the first window counts from
  // these values.
  stat(100, 100);
  mem(5'000'000);
  pressure(0);
  // The 100 periods here are only the account's base and do not appear in the window's sum.
  host.Set(1001, {.usec = 0, .periods = 100});
  sampler::Sampler s(host.reader(), proc, At(0));
  s.Sample(At(1), {Acct("alice", 1001)});
  // The lowest value falls in the middle sample, so neither the first nor the last reading could
  // pass for the minimum.
  mem(3'000'000);
  host.Set(1001, {.usec = 1'000'000, .throttled = 30, .periods = 200, .throttledUsec = 400'000, .memHigh = 2});
  s.Sample(At(2), {Acct("alice", 1001)});
  mem(4'000'000);
  host.Set(1001, {.usec = 2'000'000, .throttled = 40, .periods = 300, .throttledUsec = 500'000, .memHigh = 5});
  s.Sample(At(3), {Acct("alice", 1001)});
  // Written after the last sample, so only a reading at Close can see it: 3 s busy plus 1 s idle
  // make the 4 CPU seconds expected below.
  stat(100 + 3 * static_cast<uint64_t>(hz), 100 + static_cast<uint64_t>(hz));
  pressure(250'000);

  sampler::WindowExtra x;
  records::Window w = s.Close(At(4), &x);
  ASSERT_EQ(w.Accounts.count("alice"), 1u);
  // Each field adds two deltas: throttled time 400,000 + 100,000, periods 100 + 100, throttled 30
  // + 10 and memHigh 2 + 3.
  EXPECT_EQ(x.accounts.at("alice"),
            (sampler::AccountDetail{.throttledUsec = 500'000, .periods = 200, .throttled = 40, .memHigh = 5}));
  EXPECT_TRUE(x.node.hasStat);
  EXPECT_DOUBLE_EQ(x.node.busySeconds, 3);
  EXPECT_DOUBLE_EQ(x.node.cpuSeconds, 4);
  EXPECT_EQ(x.node.cpus, 1);
  EXPECT_TRUE(x.node.hasMem);
  EXPECT_EQ(x.node.memAvailMin, 3'000'000ull * 1024);
  EXPECT_EQ(x.node.memTotal, 8'000'000ull * 1024);
  EXPECT_TRUE(x.node.hasPSI);
  EXPECT_EQ(x.node.cpuSome, 250'000u);

  // The next window starts from this one's end, and its accounts start
  // from zero.
  s.Sample(At(5), {Acct("alice", 1001)});
  sampler::WindowExtra next;
  s.Close(At(6), &next);
  // Nothing rewrote stat since the last Close, so both ends of this window hold the same ticks.
  EXPECT_DOUBLE_EQ(next.node.cpuSeconds, 0);
  // The slice's counters did not move either, and an account without any such growth gets no
  // entry.
  EXPECT_TRUE(next.accounts.empty());

  // Without pressure files (a kernel booted without psi) the rest stays.
  for (const char* f : {"cpu", "memory", "io"}) std::filesystem::remove(proc + "/pressure/" + f);
  s.Sample(At(7), {Acct("alice", 1001)});
  sampler::WindowExtra bare;
  s.Close(At(8), &bare);
  // The window's start still had pressure; its missing end alone clears the flag, while stat and
  // meminfo are unaffected.
  EXPECT_FALSE(bare.node.hasPSI);
  EXPECT_TRUE(bare.node.hasStat);
  EXPECT_TRUE(bare.node.hasMem);
}

// The slice's pressure is read at the window's ends only: its first
// window begins the count, an idle window starts it again.
TEST(NodeWindowOfSampler, SlicePressureAtTheWindowsEnds) {
  FakeHost host;
  auto stall = [&](uint64_t cpu, uint64_t io) {
    // The "full" total is written as half of "some", so a mix-up of the two lines would show:
    // 90,000 gives 45,000. Memory stays at zero.
    for (auto [f, v] : {std::pair{"cpu", cpu}, {"memory", uint64_t{0}}, {"io", io}})
      testutil::WriteFile(host.slice(1001) + "/" + f + ".pressure",
                          "some avg10=0 avg60=0 avg300=0 total=" + std::to_string(v) +
                              "\nfull avg10=0 avg60=0 avg300=0 total=" + std::to_string(v / 2) + "\n");
  };
  sampler::Sampler s(host.reader(), host.procRoot(), At(0));
  // Kept outside the lambda so CPU time only grows; an idle sample writes the same value again,
  // which gives no usage.
  uint64_t usec = 0;
  auto sample = [&](double at, bool busy) {
    if (busy) usec += 500'000;
    host.Set(1001, {.usec = usec});
    s.Sample(At(at), {Acct("alice", 1001)});
  };
  stall(1'000'000, 0);
  // Two samples are needed: the first is only a base, and the second's 0.5 s of CPU time keeps the
  // window from being idle.
  sample(1, true), sample(2, true);
  sampler::WindowExtra first;
  s.Close(At(3), &first);
  EXPECT_EQ(first.accounts.count("alice"), 0u);  // no start to count from

  // Counted from the values read at the previous Close: 1,600,000 - 1,000,000 leaves 600,000 for
  // CPU, and IO counts its 90,000 from zero.
  stall(1'600'000, 90'000);
  sample(4, true), sample(5, true);
  sampler::WindowExtra second;
  s.Close(At(6), &second);
  ASSERT_EQ(second.accounts.count("alice"), 1u);
  const sampler::AccountDetail& d = second.accounts.at("alice");
  EXPECT_TRUE(d.hasPSI);
  EXPECT_EQ(d.stall,
            (sampler::Stall{.cpuSome = 600'000, .memSome = 0, .memFull = 0, .ioSome = 90'000, .ioFull = 45'000}));

  sample(7, false), sample(8, false);  // idle: not read
  sampler::WindowExtra idle;
  s.Close(At(9), &idle);
  EXPECT_TRUE(idle.accounts.empty());
  // Measured from the last reading of 1,600,000 this would be 7,400,000, but the idle window in
  // between dropped that starting point.
  stall(9'000'000, 90'000);
  sample(10, true), sample(11, true);
  sampler::WindowExtra after;
  s.Close(At(12), &after);
  EXPECT_EQ(after.accounts.count("alice"), 0u);  // begun again, not 7.4 s over three windows
}

}  // namespace
