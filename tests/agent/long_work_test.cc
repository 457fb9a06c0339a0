// What runs while the main loop is held by long work: windows close on
// time during an application pass, ticks run while a child runs, and a
// stop in the middle of a set is a stop, not a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/loop.h"
#include "base/exec.h"
#include "daemon_harness.h"

namespace {

using namespace std::chrono_literals;
using daemontest::Harness;
using samplertest::At;

size_t Stored(const Harness& h) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(h.dir / "state/lve-backlog", ec))
    n += e.path().extension() == ".json" ? 1 : 0;
  return n;
}

// A pass of 500 slow sets (125 s of virtual time) starts with the report
// at 60 s: the windows due at 120 s and 180 s close then, on disk in the
// backlog while the pass goes on, and a daemon killed in the pass leaves
// them for the next start.
TEST(LongWork, WindowsCloseDuringAPassAndOutliveAKill) {
  Harness h;
  daemontest::RestoreEnabled(h, daemontest::ManyAccounts(500));
  agent::TimePoint t{};
  auto seconds = [&] { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  agent::LoopClock clock{[&] { return t; },
                         [&](const base::Context&, agent::TimePoint until) { t = std::max(t, until); }};
  auto ctx = base::Context::Background().WithCancel();
  std::vector<size_t> stored;  // windows on disk at the 250th and 490th set
  h.systemctl.during = [&] {
    t += 250ms;
    if (h.systemctl.calls.size() == 250 || h.systemctl.calls.size() == 490) stored.push_back(Stored(h));
  };
  agent::LoopHooks hooks{[&] { h.daemon->Tick(ctx, At(seconds())); },
                         [&](const agent::RunDueTick& between) {
                           h.daemon->ApplyDesired(ctx, between);
                           ctx.Cancel();  // the kill, before any exchange could send them
                         },
                         [&] { return agent::Duration::zero(); }};
  hooks.closeWindow = [&] { h.daemon->CloseWindow(At(seconds())); };
  agent::RunLoop(ctx, t, 5s, 60s, hooks, clock);
  ASSERT_EQ(h.systemctl.calls.size(), 500u);
  EXPECT_EQ(stored, (std::vector<size_t>{1, 2}));  // 250 sets end at 122.5 s, 490 at 182.5 s
  EXPECT_EQ(h.daemon->PendingCount(), 2u);
  h.Restart();
  EXPECT_EQ(h.daemon->PendingCount(), 2u);
}

// The wait for a slow systemctl gives the main loop its turns: a set of
// 1.5 s sees the pass's `between` called many times, not once after it.
TEST(LongWork, WaitForAChildRunsDueTicks) {
  Harness h;
  daemontest::RestoreEnabled(h, R"([{"username":"alice","uid":1001,"limits":{"cpu_percent":50}}])");
  std::atomic<bool> inCall{false};
  h.systemctl.during = [&] {
    inCall = true;
    std::this_thread::sleep_for(1500ms);
    inCall = false;
  };
  int during = 0, calls = 0;
  h.daemon->ApplyDesired(h.ctx, [&] {
    calls++;
    if (inCall) during++;
  });
  EXPECT_EQ(h.systemctl.calls.size(), 1u);
  EXPECT_GE(during, 5) << calls;
  EXPECT_EQ(h.lines.With("limits applied").size(), 1u);
}

// A SIGTERM while set-property runs: the call is killed, and the account's
// limits are not "failed" (nothing says they could not be set), the log
// says the pass stopped, and no child is left.
TEST(LongWork, StopDuringASetIsNoFailureAndLeavesNoChild) {
  Harness h;
  const std::string pidFile = h.dir / "child.pid";
  auto ctx = base::Context::Background().WithCancel();
  agent::DaemonDeps deps;
  deps.statusPath = h.dir / "run/varnholt/lve-status.json";
  deps.passwdPath = h.dir / "passwd";
  deps.inventoryRoot = h.dir / "node";
  deps.systemctl = [&](const base::Context& c, const std::string&, const std::vector<std::string>&) {
    return base::RunCommand(c, "/bin/sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 30"});
  };
  agent::Daemon d(h.cfg, h.log, h.client.get(), h.sampler.get(), h.placer.get(), h.tasks.get(), std::move(deps));
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,)"
                      R"("limits":{"cpu_percent":50}}]},"applied":null})");
  d.LoadState();
  const auto start = std::chrono::steady_clock::now();
  d.ApplyDesired(ctx, [&] {
    if (std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0) ctx.Cancel();  // the SIGTERM
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(h.lines.With("apply limits failed").empty());
  EXPECT_EQ(h.lines.With("level=INFO msg=\"limits not applied: stopping\" user=alice").size(), 1u);
  const pid_t child = std::stoi(testutil::ReadFileOrDie(pidFile));
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto ef = store::LoadEnforcement(h.dir / "run/varnholt/lve-limits.json");
  ASSERT_TRUE(ef);
  EXPECT_EQ(ef->Accounts.at("alice").State, store::kPending);
  EXPECT_TRUE(d.Applied().empty());
}

}  // namespace
