// The wall clock jumps an hour forwards and two hours back: rates are taken
// over the monotonic clock, so they stay true, and the main loop runs on the
// steady clock, so no report is skipped or sent in a catch-up burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "fault_node.h"

namespace faults {
namespace {

using samplertest::At;

// Wall-clock offset in force at a monotonic second: +1 h from 100 s on,
// -1 h (a jump of two hours back) from 200 s on.
int64_t Jump(double s) { return s >= 200 ? -3600 : s >= 100 ? 3600 : 0; }

// At(s) with the wall reading shifted and the monotonic reading untouched.
base::Time Wall(double s, bool jumps) {
  base::Time t = At(s);
  if (jumps) t.sec += Jump(s);
  return t;
}

// Half a CPU, 1 MB/s and 100 operations/s, steadily, whatever the clock says.
samplertest::Reading Steady(double s) {
  samplertest::Reading r;
  r.usec = static_cast<uint64_t>(s * 500000);
  r.rbytes = static_cast<uint64_t>(s * 1000000);
  r.rios = static_cast<uint64_t>(s * 100);
  r.mem = 1 << 20;
  return r;
}

TEST(ClockJump, RatesFollowTheMonotonicClock) {
  samplertest::FakeHost host;
  sampler::Sampler sampler(host.reader(), host.procRoot(), Wall(0, true));
  const std::vector<records::Account> accounts = {samplertest::Acct("alice", 1001)};
  for (double s = 0; s <= 300; s += 5) {
    host.Set(1001, Steady(s));
    sampler.Sample(Wall(s, true), accounts);
    if (s == 0) continue;
    records::Usage u = sampler.Current()["alice"];
    EXPECT_EQ(u.CPU, 50) << "at " << s;
    EXPECT_EQ(u.IO, 1000000) << "at " << s;
    EXPECT_EQ(u.IOPS, 100) << "at " << s;
  }
  records::Window w = sampler.Close(Wall(300, true));
  ASSERT_EQ(w.Accounts.count("alice"), 1u);
  EXPECT_EQ(w.Accounts["alice"].Avg.CPU, 50);
  EXPECT_EQ(w.Accounts["alice"].Max.CPU, 50);
}

// Virtual steady time: waiting moves it on at once.
struct VirtualClock {
  agent::TimePoint t{};
  double Seconds() const { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
  agent::LoopClock Clock() {
    return {[this] { return t; }, [this](const base::Context&, agent::TimePoint until) { t = std::max(t, until); }};
  }
};

struct LoopRun {
  std::vector<double> ticks, reports;
  std::string status;
};

// Five minutes of a daemon's main loop (5 s ticks, 60 s reports) on virtual
// steady time, the daemon seeing wall times that jump or not.
LoopRun Drive(const std::string& controller, bool jumps) {
  Node node({controller});
  VirtualClock vc;
  auto ctx = base::Context::Background().WithCancel();
  LoopRun r;
  agent::LoopHooks hooks{[&] {
                           r.ticks.push_back(vc.Seconds());
                           node.host.Set(1001, Steady(vc.Seconds()));
                           node.daemon->Tick(ctx, Wall(vc.Seconds(), jumps));
                           if (vc.Seconds() >= 300) ctx.Cancel();
                         },
                         [&](const agent::RunDueTick&) {
                           r.reports.push_back(vc.Seconds());
                           node.daemon->Report(ctx, Wall(vc.Seconds(), jumps));
                         },
                         [&] { return node.daemon->NextInterval(); }};
  node.daemon->Tick(ctx, Wall(0, jumps));
  node.daemon->Report(ctx, Wall(0, jumps));
  agent::RunLoop(ctx, vc.t, std::chrono::seconds(5), std::chrono::seconds(60), hooks, vc.Clock());
  r.status = testutil::ReadFileOrDie(node.StatusPath());
  return r;
}

TEST(ClockJump, MainLoopIgnoresTheWallClock) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "desired.json", R"({"enabled":false,"accounts":[{"username":"alice","uid":1001}]})");
  devtest::DevController controller({"--desired", tmp / "desired.json"}, Certs());
  ASSERT_TRUE(controller.ok()) << controller.Log();

  LoopRun steady = Drive(controller.Base(), false);
  LoopRun jumping = Drive(controller.Base(), true);
  EXPECT_EQ(jumping.ticks, steady.ticks);
  EXPECT_EQ(jumping.reports, steady.reports);
  EXPECT_EQ(jumping.reports, (std::vector<double>{60, 120, 180, 240, 300}));
  // One request per report, the one at start-up included: no catch-up.
  EXPECT_EQ(controller.Requests(), 2 * 6);
  const std::string usage = R"("usage":{"cpu":50,"mem":1048576,"ep":0,"nproc":0,"io":1000000,"iops":100})";
  EXPECT_NE(jumping.status.find(usage), std::string::npos) << jumping.status;
  // The status file tells the wall time the daemon was given.
  EXPECT_NE(jumping.status.find(R"("updated":"2024-05-01T11:05:00Z")"), std::string::npos) << jumping.status;
}

}  // namespace
}  // namespace faults
