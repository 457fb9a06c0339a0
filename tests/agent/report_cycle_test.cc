#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"

namespace {

using daemontest::Harness;
using samplertest::At;

const char kAnswer[] = R"({"enabled":true,"accounts":[
  {"username":"alice","uid":1001,"limits":{"cpu_percent":50,"memory_mb":512}},
  {"username":"dave","uid":0,"limits":{"tasks":10}},
  {"username":"ghost","uid":0}],
  "report_seconds":1,"tasks":[{"id":"0123abcd","type":"webserver.install",
  "payload":{"server":"nginx","php":["8.3"]}}]})";

TEST(ReportCycle, FirstReportCarriesAnEmptyWindow) {
  Harness h;
  ASSERT_TRUE(h.controller.ok());
  h.daemon->tick(h.ctx, At(1));
  h.daemon->report(h.ctx, At(2.5));
  ASSERT_EQ(h.controller.Requests(), 1);
  auto req = h.controller.Record(1);
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer node-token");
  auto body = req["body"];
  EXPECT_EQ(body["version"], "1.0.3");
  ASSERT_EQ(body["windows"].size(), 1u);
  EXPECT_EQ(body["windows"][0].dump(),
            R"({"accounts":{},"end":"2024-05-01T12:00:02Z","start":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(body["current"].dump(), "{}");
  EXPECT_EQ(body["placement"], "off");
  EXPECT_FALSE(body.contains("tasks"));
  EXPECT_FALSE(body.contains("io_device"));
  EXPECT_EQ(h.daemon->pendingCount(), 0u);
}

TEST(ReportCycle, FailuresKeepWindowsUntilASuccessSendsThemAll) {
  Harness h({"--fail-first", "3"});
  for (int i = 1; i <= 3; i++) {
    h.daemon->report(h.ctx, At(i * 10));
    EXPECT_EQ(h.daemon->pendingCount(), static_cast<size_t>(i));
  }
  EXPECT_EQ(h.daemon->lastError().rfind("all controllers failed: " + h.controller.URL() + ": HTTP 503: ", 0), 0u)
      << h.daemon->lastError();
  auto warns = h.lines.With("msg=\"report failed\"");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[2].find(" pending_windows=3\n"), std::string::npos) << warns[2];

  EXPECT_TRUE(h.lines.With("report succeeded again").empty());
  EXPECT_NE(h.daemon->serviceStatus().find("0 account(s), placement off, last report failed: all controllers failed: "),
            std::string::npos)
      << h.daemon->serviceStatus();

  h.daemon->report(h.ctx, At(40));
  EXPECT_EQ(h.controller.Record(4)["body"]["windows"].size(), 4u);
  EXPECT_EQ(h.daemon->pendingCount(), 0u);
  EXPECT_EQ(h.daemon->lastError(), "");
  // The outage's end, once, with how many attempts failed.
  auto again = h.lines.With("msg=\"report succeeded again\"");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(" level=INFO msg=\"report succeeded again\" failed=3\n"), std::string::npos) << again[0];
  h.daemon->report(h.ctx, At(50));
  EXPECT_EQ(h.lines.With("report succeeded again").size(), 1u);
  EXPECT_EQ(h.daemon->serviceStatus().rfind("0 account(s), placement off, last report ok at ", 0), 0u)
      << h.daemon->serviceStatus();
}

// The windows go out with each attempt and must come back whole.
TEST(ReportCycle, WindowsKeptThroughFailuresKeepTheirFigures) {
  Harness h({"--fail-first", "2"});
  std::vector<report::Account> alice = {samplertest::Acct("alice", 1001)};
  h.host.Set(1001, {});
  h.sampler->Sample(At(0), alice);
  for (int i = 1; i <= 3; i++) {
    h.host.Set(1001, {.usec = static_cast<uint64_t>(i) * 1000000});
    h.sampler->Sample(At(i * 10 - 5), alice);
    h.daemon->report(h.ctx, At(i * 10));
  }
  auto windows = h.controller.Record(3)["body"]["windows"];
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& w : windows) EXPECT_EQ(w["accounts"]["alice"]["samples"], 1) << w;
  EXPECT_EQ(h.daemon->pendingCount(), 0u);
}

TEST(ReportCycle, BacklogKeepsTheNewest120) {
  Harness h({"--fail-first", "121"});
  for (int i = 1; i <= 121; i++) h.daemon->report(h.ctx, At(i));
  EXPECT_EQ(h.daemon->pendingCount(), 120u);
  EXPECT_NE(h.lines.With("msg=\"report failed\"").back().find(" pending_windows=120\n"), std::string::npos);
  h.daemon->report(h.ctx, At(122));
  auto windows = h.controller.Record(122)["body"]["windows"];
  ASSERT_EQ(windows.size(), 120u);
  // The oldest two windows (ending at 1 s and 2 s) were dropped.
  EXPECT_EQ(windows[0]["start"], "2024-05-01T12:00:02Z");
  EXPECT_EQ(windows[119]["end"], "2024-05-01T12:02:02Z");
}

TEST(ReportCycle, SuccessTakesPersistsAndActsOnTheAnswer) {
  Harness h;
  h.Answer(kAnswer);
  h.daemon->report(h.ctx, At(5));

  auto d = h.daemon->desired();
  EXPECT_TRUE(d.Enabled);
  ASSERT_TRUE(d.Accounts);
  ASSERT_EQ(d.Accounts->size(), 3u);
  EXPECT_EQ((*d.Accounts)[1].UID, 1005);  // dave, from the password file
  EXPECT_EQ((*d.Accounts)[2].UID, 0);     // ghost is nowhere
  EXPECT_EQ(h.daemon->nextInterval(), std::chrono::seconds(3));

  std::string state = testutil::ReadFileOrDie(h.dir / "state/lve-state.json");
  EXPECT_EQ(daemontest::Mode(h.dir / "state/lve-state.json"), 0600u);
  EXPECT_EQ(state.rfind("{\"desired\":{\"enabled\":true,\"accounts\":[{\"username\":\"alice\",\"uid\":1001,", 0), 0u)
      << state;
  EXPECT_NE(state.back(), '\n');
  EXPECT_NE(state.find("\"report_seconds\":1},\"applied\":{\"1001\":\""), std::string::npos) << state;

  // The new task was started, and alice and dave were limited; ghost never.
  EXPECT_EQ(h.lines.With("msg=\"starting node task\" id=0123abcd type=webserver.install server=nginx").size(), 1u);
  ASSERT_EQ(h.taskCalls.size(), 1u);
  EXPECT_EQ(h.taskCalls[0][0], "systemd-run");
  ASSERT_EQ(h.systemctl.calls.size(), 2u);
  EXPECT_EQ(h.systemctl.calls[0].argv,
            (std::vector<std::string>{"systemctl", "set-property", "user-1001.slice", "CPUAccounting=yes",
                                      "MemoryAccounting=yes", "TasksAccounting=yes", "IOAccounting=yes", "CPUQuota=50%",
                                      "MemoryMax=512M", "TasksMax=infinity"}));
  EXPECT_EQ(h.systemctl.calls[1].argv[2], "user-1005.slice");

  // The next report carries the task's state; the task is not started again.
  h.daemon->report(h.ctx, At(10));
  auto tasks = h.controller.Record(2)["body"]["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], "0123abcd");
  EXPECT_EQ(h.taskCalls.size(), 2u);  // only the is-active query
  EXPECT_EQ(h.taskCalls[1][1], "is-active");
}

// An answer of `n` tasks with IDs from `first` on (hexadecimal, 8 digits),
// of `type`.
std::string TaskAnswer(int first, int n, const std::string& type) {
  std::string tasks;
  char id[16];
  for (int i = first; i < first + n; i++) {
    std::snprintf(id, sizeof id, "%08x", i);
    tasks += std::string(tasks.empty() ? "" : ",") + R"({"id":")" + id + R"(","type":")" + type +
             R"(","payload":{"server":"nginx","php":["8.3"]}})";
  }
  return R"({"enabled":false,"tasks":[)" + tasks + "]}";
}

size_t Started(const Harness& h) {
  size_t n = 0;
  for (const auto& c : h.taskCalls) n += c[0] == "systemd-run";
  return n;
}

// A flood of tasks starts 32 per cycle; the rest start in later cycles, each
// once.
TEST(ReportCycle, TaskStartsAreCappedPerCycleAndAllRunInTheEnd) {
  Harness h;
  h.Answer(TaskAnswer(1, 100, "webserver.install"));
  const size_t want[] = {32, 64, 96, 100, 100};
  // The main loop may run a due tick after each task state and each start.
  const int wantBetween[] = {32, 32 + 32, 64 + 32, 96 + 4, 100};
  for (int cycle = 0; cycle < 5; cycle++) {
    int between = 0;
    h.daemon->report(h.ctx, At(5 + cycle), [&] { between++; });
    EXPECT_EQ(Started(h), want[cycle]) << cycle;
    EXPECT_EQ(between, wantBetween[cycle]) << cycle;
  }
  EXPECT_EQ(h.lines.With("msg=\"node tasks deferred to later cycles\" count=68").size(), 1u);
  EXPECT_EQ(h.lines.With("msg=\"node tasks deferred to later cycles\" count=4").size(), 1u);
  EXPECT_EQ(h.lines.With("msg=\"node tasks deferred").size(), 3u);
  EXPECT_EQ(h.lines.With("msg=\"starting node task\"").size(), 100u);
}

// Refused tasks with fresh IDs at every answer: a directory for each refusal
// started, 32 a cycle, not 3,000.
TEST(ReportCycle, RefusedTaskFloodsLeaveBoundedDirectories) {
  Harness h;
  for (int cycle = 0; cycle < 2; cycle++) {
    h.Answer(TaskAnswer(1 + cycle * 3000, 3000, "webserver.bogus"));
    h.daemon->report(h.ctx, At(5 + cycle));
  }
  size_t dirs = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.dir / "state/tasks")) {
    dirs++;
    EXPECT_TRUE(std::filesystem::exists(e.path() / "error")) << e.path();
  }
  EXPECT_EQ(dirs, 64u);
  EXPECT_EQ(Started(h), 0u);
  EXPECT_EQ(h.lines.With("msg=\"node tasks deferred to later cycles\" count=2968").size(), 2u);
  EXPECT_EQ(h.lines.With("msg=\"node task failed to start\"").size(), 64u);
}

TEST(ReportCycle, NoIntervalAndNotEnabled) {
  Harness h;
  h.Answer(R"({"enabled":false,"accounts":[{"username":"alice","uid":1001}]})");
  h.daemon->report(h.ctx, At(5));
  EXPECT_EQ(h.daemon->nextInterval(), std::chrono::nanoseconds(0));
  EXPECT_EQ(h.daemon->placement(), "off");
  EXPECT_TRUE(h.systemctl.calls.empty());
  EXPECT_TRUE(testutil::ReadFileOrDie(h.dir / "state/lve-state.json").find("\"enabled\":false") != std::string::npos);
}

TEST(ReportCycle, CancellationDuringTheExchangeFailsTheCycle) {
  Harness h({"--delay", "30"});
  auto ctx = base::Context::Background().WithCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  h.daemon->report(ctx, At(5));
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(h.daemon->pendingCount(), 1u);
  EXPECT_EQ(h.lines.With("msg=\"report failed\"").size(), 1u);
}

}  // namespace
