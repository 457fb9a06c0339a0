#include "agent/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;
using agent::Duration;

// Virtual time: waiting jumps the clock; hooks may spend time too.
struct VirtualClock {
  agent::TimePoint t{};
  agent::LoopClock Clock() {
    return {[this] { return t; },
            [this](const base::Context&, agent::TimePoint until) {
              if (until > t) t = until;
            }};
  }
  double Seconds() const { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
};

struct Run {
  std::vector<double> reports, ticks, alive;
  std::vector<double> closes;  // windows closed inside work
};

// Runs the loop on virtual time until `until` seconds, each report cycle
// taking `cycle` seconds and the controller asking for `asked`.
Run Drive(Duration sample, Duration report, Duration asked, Duration cycle, double until, Duration alive = 0s) {
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  Run r;
  agent::LoopHooks hooks{[&] {
                           r.ticks.push_back(vc.Seconds());
                           if (vc.Seconds() >= until) ctx.Cancel();
                         },
                         [&](const agent::RunDueTick&) {
                           r.reports.push_back(vc.Seconds());
                           vc.t += cycle;
                           if (vc.Seconds() >= until) ctx.Cancel();
                         },
                         [&] { return asked; }};
  if (alive > 0s) {
    hooks.alive = [&] { r.alive.push_back(vc.Seconds()); };
    hooks.alivePeriod = alive;
  }
  agent::RunLoop(ctx, vc.t, sample, report, hooks, vc.Clock());
  return r;
}

TEST(ReportPeriod, ShorterRequestsOnly) {
  EXPECT_EQ(agent::ReportPeriod(60s, 20s), 20s);
  EXPECT_EQ(agent::ReportPeriod(60s, 120s), 60s);
  EXPECT_EQ(agent::ReportPeriod(60s, 60s), 60s);
  EXPECT_EQ(agent::ReportPeriod(60s, 0s), 60s);
  EXPECT_EQ(agent::ReportPeriod(60s, -5s), 60s);
}

TEST(RequestedInterval, SaturatesAndKeepsTheFloor) {
  struct Case {
    int64_t seconds;
    Duration want;
  };
  const Case cases[] = {{0, 0s},
                        {-1, 0s},
                        {2, 3s},
                        {3, 3s},
                        {1000000000, 1000000000s},
                        {20211507185753197, 0s},  // its nanoseconds overflowed into a 512 ns period
                        {INT64_MAX, 0s}};
  for (const auto& c : cases) EXPECT_EQ(agent::RequestedInterval(c.seconds), c.want) << c.seconds;
  EXPECT_EQ(agent::RequestedInterval(Duration::max().count() / 1000000000), 9223372036s);
  EXPECT_EQ(agent::RequestedInterval(Duration::max().count() / 1000000000 + 1), 0s);
}

// A report whose work runs 40 s in steps of 0.25 s, asking for due ticks
// between steps: the 5 s ticks come on time, within one step.
TEST(RunLoop, DueTicksRunBetweenStepsOfALongReport) {
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  std::vector<double> ticks;
  int steps = 0;
  agent::LoopHooks hooks{[&] {
                           ticks.push_back(vc.Seconds());
                           if (vc.Seconds() >= 100) ctx.Cancel();
                         },
                         [&](const agent::RunDueTick& between) {
                           for (int i = 0; i < 160; i++, steps++) {
                             vc.t += 250ms;
                             between();
                           }
                         },
                         [&] { return Duration::zero(); }};
  agent::RunLoop(ctx, vc.t, 5s, 60s, hooks, vc.Clock());
  EXPECT_EQ(steps, 160);
  ASSERT_GE(ticks.size(), 19u);
  // The tick due at 60 s, when the report began, runs after its first step.
  for (size_t i = 0; i < ticks.size(); i++) {
    EXPECT_GE(ticks[i], 5.0 * (i + 1)) << i;
    EXPECT_LE(ticks[i], 5.0 * (i + 1) + 0.25) << i;
  }
}

// Long work whose ticks each take longer than the sampling period: ticks
// still run inside it, take about half of its time, and the work finishes.
// Ticks cheaper than half the period all run.
TEST(RunLoop, SlowTicksInsideLongWorkLeaveItHalfTheTime) {
  struct Case {
    Duration tickCost;
    size_t minTicks, maxTicks;  // inside the work
  };
  // 400 steps of 0.1 s: 40 s of work, 1 s samples.
  const Case cases[] = {{1800ms, 18, 24}, {300ms, 55, 58}, {0ms, 40, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tickCost.count());
    VirtualClock vc;
    auto ctx = base::Context::Background().WithCancel();
    int steps = 0;
    double began = 0, ended = 0;
    std::vector<double> inside;
    bool working = false;
    agent::LoopHooks hooks{[&] {
                             if (working) inside.push_back(vc.Seconds());
                             vc.t += c.tickCost;
                           },
                           [&](const agent::RunDueTick& between) {
                             working = true;
                             began = vc.Seconds();
                             for (int i = 0; i < 400; i++, steps++) {
                               vc.t += 100ms;
                               between();
                             }
                             ended = vc.Seconds();
                             working = false;
                             ctx.Cancel();
                           },
                           [&] { return Duration::zero(); }};
    agent::RunLoop(ctx, vc.t, 1s, 60s, hooks, vc.Clock());
    EXPECT_EQ(steps, 400);
    double ticking = static_cast<double>(inside.size()) * std::chrono::duration<double>(c.tickCost).count();
    EXPECT_GE(inside.size(), c.minTicks);
    EXPECT_LE(inside.size(), c.maxTicks);
    // At most half of the time, give or take one tick.
    EXPECT_LE(ticking, (ended - began) / 2 + std::chrono::duration<double>(c.tickCost).count());
  }
}

// Start-up work runs before the loop with the tickers running: ticks and
// watchdog calls fall due inside it, and the loop goes on from the grid.
TEST(RunLoop, StartupWorkRunsDueTicksAndWatchdogCalls) {
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  std::vector<double> ticks, alive;
  agent::LoopHooks hooks{[&] {
                           ticks.push_back(vc.Seconds());
                           if (vc.Seconds() >= 40) ctx.Cancel();
                         },
                         [&](const agent::RunDueTick&) {}, [&] { return Duration::zero(); }};
  hooks.startup = [&](const agent::RunDueTick& between) {
    for (int i = 0; i < 100; i++) {  // 25 s
      vc.t += 250ms;
      between();
    }
  };
  hooks.alive = [&] { alive.push_back(vc.Seconds()); };
  hooks.alivePeriod = 10s;
  agent::RunLoop(ctx, vc.t, 5s, 60s, hooks, vc.Clock());
  EXPECT_EQ(ticks, (std::vector<double>{5, 10, 15, 20, 25, 30, 35, 40}));
  ASSERT_GE(alive.size(), 2u);
  EXPECT_EQ(alive[0], 10);
  EXPECT_EQ(alive[1], 20);
}

TEST(TickWhenDue, RunsOnThePeriodDroppingMissedTicks) {
  VirtualClock vc;
  int ticks = 0;
  auto due = agent::TickWhenDue(
      vc.t, 5s, [&] { ticks++; }, vc.Clock());
  vc.t += 4s;
  due();
  EXPECT_EQ(ticks, 0);
  vc.t += 1s;
  due();
  due();
  EXPECT_EQ(ticks, 1);
  vc.t += 17s;  // three periods missed: one tick
  due();
  due();
  EXPECT_EQ(ticks, 2);
  vc.t += 3s;  // the grid: 25 s
  due();
  EXPECT_EQ(ticks, 3);
}

TEST(RunLoop, ReArmsAfterEachCycleFromItsEnd) {
  auto r = Drive(5s, 60s, 20s, 1s, 145);
  // First ticker-driven report one configured period after start, then 20 s
  // after the end of each cycle (each cycle takes 1 s).
  EXPECT_EQ(r.reports, (std::vector<double>{60, 81, 102, 123, 144}));
}

TEST(RunLoop, LongerOrNoRequestKeepsTheConfiguredPeriod) {
  EXPECT_EQ(Drive(5s, 60s, 120s, 0s, 180).reports, (std::vector<double>{60, 120, 180}));
  EXPECT_EQ(Drive(5s, 60s, 0s, 0s, 180).reports, (std::vector<double>{60, 120, 180}));
}

TEST(RunLoop, MissedTicksAreDroppedNotQueued) {
  // A 12 s report cycle at t=10 blocks the 5 s sample ticker over two ticks:
  // one is delivered when the loop comes back, the rest are dropped.
  auto r = Drive(5s, 10s, 0s, 12s, 50);
  EXPECT_EQ(r.reports, (std::vector<double>{10, 32}));
  EXPECT_EQ(r.ticks, (std::vector<double>{5, 22, 25, 30, 44, 45, 50}));
}

TEST(RunLoop, AliveTickerKeepsItsOwnPeriodAndWaitsForABusyLoop) {
  // Samples every 120 s, the watchdog wants word every 30 s: the loop wakes
  // for it between samples. A 50 s report cycle at t=240 holds it up; the
  // missed calls come as one when the loop is back.
  auto r = Drive(120s, 240s, 0s, 50s, 400, 30s);
  EXPECT_EQ(r.ticks, (std::vector<double>{120, 290, 360, 480}));
  EXPECT_EQ(r.reports, (std::vector<double>{240}));
  EXPECT_EQ(r.alive,
            (std::vector<double>{30, 60, 90, 120, 150, 180, 210, 240, 290, 300, 330, 360, 390, 420, 450, 480}));
  EXPECT_TRUE(Drive(5s, 60s, 0s, 0s, 60).alive.empty());
}

}  // namespace

namespace {

// A report cycle whose work (its exchange, then a pass) runs 150 s in steps
// of a second; the reports and the windows closed inside the work.
Run LongFirstReport(bool closeWindow) {
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  Run r;
  agent::LoopHooks hooks{[&] {},
                         [&](const agent::RunDueTick& between) {
                           r.reports.push_back(vc.Seconds());
                           if (r.reports.size() == 2) ctx.Cancel();
                           if (r.reports.size() > 1) return;
                           for (int i = 0; i < 150; i++) {
                             vc.t += 1s;
                             between();
                           }
                         },
                         [&] { return Duration::zero(); }};
  if (closeWindow) hooks.closeWindow = [&] { r.closes.push_back(vc.Seconds()); };
  agent::RunLoop(ctx, vc.t, 5s, 60s, hooks, vc.Clock());
  return r;
}

// The report ticker falls due twice inside the work, and each time the
// window closes on time, not when the work ends. The next report comes a
// period after the last close, so the window after the work keeps its
// length too. Without the hook the work holds the window: one report at
// its end plus a period.
TEST(RunLoop, WindowsCloseOnTimeInsideLongWork) {
  const auto r = LongFirstReport(true);
  EXPECT_EQ(r.reports, (std::vector<double>{60, 240}));
  EXPECT_EQ(r.closes, (std::vector<double>{120, 180}));
  EXPECT_EQ(LongFirstReport(false).reports, (std::vector<double>{60, 270}));
}

}  // namespace
