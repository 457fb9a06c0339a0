// The daemon's side of fault snapshots: the tick's appends and the metric.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon_harness.h"
#include "store/faultlog.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using daemontest::Mode;

// The daemon's tick hands the sampler's snapshots to the file, and the
// metrics file shows when each account had its last one.
TEST(DaemonFaults, TickAppendsSnapshotsAndMetricsShowTheLast) {
  testutil::TempDir dir;
  samplertest::FakeHost host;
  auto cfg = std::make_shared<config::Config>();
  cfg->LVE.StateDir = dir / "state";
  cfg->LVE.CgroupRoot = host.reader().Root;
  cfg->LVE.ProcRoot = host.procRoot();
  cfg->LVE.DisablePlacement = true;
  cfg->MetricsFile = dir / "lve.prom";
  cfg->Defaults();
  // The saved state stands in for a controller's answer: the daemon below gets a null client, so
  // LoadState is what gives it the two accounts and their limits.
  testutil::WriteFile(dir / "state/lve-state.json", R"({"desired":{"enabled":true,"accounts":[)"
                                                    R"({"username":"alice","uid":1001,"limits":{"cpu_percent":50}},)"
                                                    R"({"username":"bob","uid":1002,"limits":{"cpu_percent":50}}]}})");
  sampler::Sampler sampler(host.reader(), host.procRoot(), samplertest::At(0));
  daemontest::NopMover mover;
  placer::Placer placer(host.procRoot(), mover, base::NopLogger());
  daemontest::Systemctl systemctl;
  agent::DaemonDeps deps;
  deps.systemctl = systemctl.Fn();
  deps.statusPath = dir / "run/lve-status.json";
  agent::Daemon d(cfg, base::NopLogger(), nullptr, &sampler, &placer, nullptr, deps);
  d.LoadState();
  // Both counters start at zero, so the first tick sets the base that the second tick's growth is
  // measured from.
  host.Set(1001, {.usec = 0, .mem = 1 << 20, .pids = 1});
  host.Set(1002, {.usec = 0, .mem = 1 << 20, .pids = 1});
  host.Proc(1001, 300, "php-fpm", 1);
  base::Context ctx = base::Context::Background();
  d.Tick(ctx, samplertest::At(1));
  // Nothing has faulted yet, and a tick without snapshots must not create the log.
  EXPECT_FALSE(fs::exists(store::FaultLogPath(cfg->LVE.StateDir)));
  // Both accounts use 2.5 s of CPU in the 5 s between ticks, which is 50 percent, their limit.
  // Only alice's throttle count grows, so running at the limit is not by itself a fault.
  host.Set(1001, {.usec = 2500000, .throttled = 1, .mem = 1 << 20, .pids = 1});
  host.Set(1002, {.usec = 2500000, .mem = 1 << 20, .pids = 1});
  d.Tick(ctx, samplertest::At(6));
  auto read = store::ReadFaultLog(store::FaultLogPath(cfg->LVE.StateDir));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].snap.Account, "alice");
  // The whole struct is compared: the CPU count is the growth of throttled from 0 to 1, and the
  // other kinds of fault must stay at their defaults.
  EXPECT_EQ((*read)[0].snap.Faults, (records::Faults{.CPU = 1}));
  ASSERT_EQ((*read)[0].snap.Procs.size(), 1u);
  EXPECT_EQ((*read)[0].snap.Procs[0].PID, 300);
  EXPECT_EQ(Mode(store::FaultLogPath(cfg->LVE.StateDir)), 0600u);
  std::string metrics = testutil::ReadFileOrDie(dir / "lve.prom");
  // The value is the time of the tick at second 6, which took the snapshot. The newlines on both
  // sides make the match a whole line.
  EXPECT_NE(
      metrics.find("\nvarnholt_lve_last_fault_snapshot_timestamp_seconds{account=\"alice\",uid=\"1001\"} 1714564806\n"),
      std::string::npos)
      << metrics;
  // An account with no snapshot has no sample at all, not one with the value 0.
  EXPECT_EQ(metrics.find("last_fault_snapshot_timestamp_seconds{account=\"bob\""), std::string::npos);
}

}  // namespace
