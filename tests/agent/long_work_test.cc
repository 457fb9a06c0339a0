// What runs while the main loop is held by long work: windows close on
// time during an application pass.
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

void Restore(Harness& h, const std::string& accounts) {
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":)" + accounts + R"(},"applied":null})");
  h.daemon->LoadState();
}

std::string ManyAccounts(int n) {
  std::string accounts = "[";
  for (int i = 0; i < n; i++)
    accounts += std::string(i ? "," : "") + R"({"username":"u)" + std::to_string(i) + R"(","uid":)" +
                std::to_string(2000 + i) + R"(,"limits":{"tasks":50}})";
  return accounts + "]";
}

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
  Restore(h, ManyAccounts(500));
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

}  // namespace
