#include "cmd/loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using cmd::Duration;

// Virtual time: waiting jumps the clock; hooks may spend time too.
struct VirtualClock {
  cmd::TimePoint t{};
  cmd::LoopClock Clock() {
    return {[this] { return t; }, [this](const base::Context&, cmd::TimePoint until) {
              if (until > t) t = until;
            }};
  }
  double Seconds() const { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
};

struct Run {
  std::vector<double> reports, ticks, alive;
};

// Runs the loop on virtual time until `until` seconds, each report cycle
// taking `cycle` seconds and the controller asking for `asked`.
Run Drive(Duration sample, Duration report, Duration asked, Duration cycle, double until, Duration alive = 0s) {
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  Run r;
  cmd::LoopHooks hooks{
      [&] {
        r.ticks.push_back(vc.Seconds());
        if (vc.Seconds() >= until) ctx.Cancel();
      },
      [&] {
        r.reports.push_back(vc.Seconds());
        vc.t += cycle;
        if (vc.Seconds() >= until) ctx.Cancel();
      },
      [&] { return asked; }};
  if (alive > 0s) {
    hooks.alive = [&] { r.alive.push_back(vc.Seconds()); };
    hooks.alivePeriod = alive;
  }
  cmd::RunLoop(ctx, vc.t, sample, report, hooks, vc.Clock());
  return r;
}

TEST(ReportPeriod, ShorterRequestsOnly) {
  EXPECT_EQ(cmd::ReportPeriod(60s, 20s), 20s);
  EXPECT_EQ(cmd::ReportPeriod(60s, 120s), 60s);
  EXPECT_EQ(cmd::ReportPeriod(60s, 60s), 60s);
  EXPECT_EQ(cmd::ReportPeriod(60s, 0s), 60s);
  EXPECT_EQ(cmd::ReportPeriod(60s, -5s), 60s);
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
  EXPECT_EQ(r.alive, (std::vector<double>{30, 60, 90, 120, 150, 180, 210, 240, 290, 300, 330, 360, 390, 420, 450, 480}));
  EXPECT_TRUE(Drive(5s, 60s, 0s, 0s, 60).alive.empty());
}

}  // namespace
