#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/loop.h"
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
  h.daemon->Tick(h.ctx, At(1));
  h.daemon->Report(h.ctx, At(2.5));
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
  EXPECT_EQ(h.daemon->PendingCount(), 0u);
}

TEST(ReportCycle, FailuresKeepWindowsUntilASuccessSendsThemAll) {
  Harness h({"--fail-first", "3"});
  for (int i = 1; i <= 3; i++) {
    h.daemon->Report(h.ctx, At(i * 10));
    EXPECT_EQ(h.daemon->PendingCount(), static_cast<size_t>(i));
  }
  EXPECT_EQ(h.daemon->LastError().rfind("all controllers failed: " + h.controller.URL() + ": HTTP 503: ", 0), 0u)
      << h.daemon->LastError();
  auto warns = h.lines.With("msg=\"report failed\"");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[2].find(" pending_windows=3\n"), std::string::npos) << warns[2];

  EXPECT_TRUE(h.lines.With("report succeeded again").empty());
  EXPECT_NE(h.daemon->ServiceStatus().find("0 account(s), placement off, last report failed: all controllers failed: "),
            std::string::npos)
      << h.daemon->ServiceStatus();

  h.daemon->Report(h.ctx, At(40));
  EXPECT_EQ(h.controller.Record(4)["body"]["windows"].size(), 4u);
  EXPECT_EQ(h.daemon->PendingCount(), 0u);
  EXPECT_EQ(h.daemon->LastError(), "");
  // The outage's end, once, with how many attempts failed.
  auto again = h.lines.With("msg=\"report succeeded again\"");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(" level=INFO msg=\"report succeeded again\" failed=3\n"), std::string::npos) << again[0];
  h.daemon->Report(h.ctx, At(50));
  EXPECT_EQ(h.lines.With("report succeeded again").size(), 1u);
  EXPECT_EQ(h.daemon->ServiceStatus().rfind("0 account(s), placement off, last report ok at ", 0), 0u)
      << h.daemon->ServiceStatus();
}

// The windows go out with each attempt and must come back whole.
TEST(ReportCycle, WindowsKeptThroughFailuresKeepTheirFigures) {
  Harness h({"--fail-first", "2"});
  std::vector<records::Account> alice = {samplertest::Acct("alice", 1001)};
  h.host.Set(1001, {});
  h.sampler->Sample(At(0), alice);
  for (int i = 1; i <= 3; i++) {
    h.host.Set(1001, {.usec = static_cast<uint64_t>(i) * 1000000});
    h.sampler->Sample(At(i * 10 - 5), alice);
    h.daemon->Report(h.ctx, At(i * 10));
  }
  auto windows = h.controller.Record(3)["body"]["windows"];
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& w : windows) EXPECT_EQ(w["accounts"]["alice"]["samples"], 1) << w;
  EXPECT_EQ(h.daemon->PendingCount(), 0u);
}

TEST(ReportCycle, BacklogKeepsTheNewest120) {
  Harness h({"--fail-first", "121"});
  for (int i = 1; i <= 121; i++) h.daemon->Report(h.ctx, At(i));
  EXPECT_EQ(h.daemon->PendingCount(), 120u);
  EXPECT_NE(h.lines.With("msg=\"report failed\"").back().find(" pending_windows=120\n"), std::string::npos);
  h.daemon->Report(h.ctx, At(122));
  auto windows = h.controller.Record(122)["body"]["windows"];
  ASSERT_EQ(windows.size(), 120u);
  // The oldest two windows (ending at 1 s and 2 s) were dropped.
  EXPECT_EQ(windows[0]["start"], "2024-05-01T12:00:02Z");
  EXPECT_EQ(windows[119]["end"], "2024-05-01T12:02:02Z");
}

// The windows of a body as sent, from the array's opening bracket to its
// closing one.
std::string WindowsOf(const std::string& body) {
  size_t a = body.find("\"windows\":["), b = body.find("],\"current\":");
  if (a == std::string::npos || b == std::string::npos) return "no windows in: " + body;
  return body.substr(a, b - a + 1);
}

// A controller outage of six windows, the agent restarted in the middle of
// it (after two, three or five windows), the controller back: its first
// answered report holds every window once, oldest first, byte for byte as an
// agent that never stopped sends them; the next report holds only the new
// window.
TEST(ReportCycle, OutageAcrossARestartLosesNoWindow) {
  constexpr int kWindows = 6;
  std::string want;
  for (int restartAfter : {0, 2, 3, 5}) {  // 0: no restart, the reference
    SCOPED_TRACE(restartAfter);
    Harness h({"--fail-first", std::to_string(kWindows - 1), "--record-raw"});
    std::vector<records::Account> accts = {samplertest::Acct("alice", 1001), samplertest::Acct("bob", 1002)};
    h.host.Set(1001, {});
    h.host.Set(1002, {});
    h.sampler->Sample(At(0), accts);
    for (int i = 1; i <= kWindows; i++) {
      h.host.Set(1001, {.usec = i * 1234567u, .mem = i * 1000u});
      h.host.Set(1002, {.usec = i * 7654321u});
      h.sampler->Sample(At(i * 10 - 4.5), accts);
      if (i == restartAfter + 1 && restartAfter > 0) h.Restart();
      h.daemon->Report(h.ctx, At(i * 10));
    }
    ASSERT_EQ(h.controller.Requests(), kWindows);
    auto windows = h.controller.Record(kWindows)["body"]["windows"];
    ASSERT_EQ(windows.size(), static_cast<size_t>(kWindows));
    for (int i = 0; i < kWindows; i++) {
      EXPECT_EQ(windows[i]["end"], base::FormatRFC3339Nano(At((i + 1) * 10).UTC())) << i;
      EXPECT_EQ(windows[i]["accounts"]["alice"]["samples"], 1) << i;
    }
    std::string got = WindowsOf(h.controller.Body(kWindows));
    if (restartAfter == 0) want = got;
    EXPECT_EQ(got, want);
    std::string restored = "msg=\"report windows restored\" windows=" + std::to_string(restartAfter) + " ";
    EXPECT_EQ(h.lines.With(restored).size(), restartAfter > 0 ? 1u : 0u);

    h.daemon->Report(h.ctx, At(70));
    auto next = h.controller.Record(kWindows + 1)["body"]["windows"];
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["start"], base::FormatRFC3339Nano(At(60).UTC()));
    EXPECT_EQ(h.daemon->PendingCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(h.dir / "state/lve-backlog"));
  }
}

// The bound holds across a restart: a full backlog taken over, then one
// window more, keeps the newest 120.
TEST(ReportCycle, BacklogBoundHoldsAcrossARestart) {
  Harness h({"--fail-first", "122"});
  for (int i = 1; i <= 120; i++) h.daemon->Report(h.ctx, At(i));
  h.Restart();
  EXPECT_EQ(h.daemon->PendingCount(), 120u);
  h.daemon->Report(h.ctx, At(121));
  EXPECT_EQ(h.daemon->PendingCount(), 120u);
  EXPECT_NE(h.lines.With("msg=\"report failed\"").back().find(" pending_windows=120\n"), std::string::npos);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.dir / "state/lve-backlog")) files += e.is_regular_file();
  EXPECT_EQ(files, 120u);
  h.daemon->Report(h.ctx, At(122));
  h.daemon->Report(h.ctx, At(123));
  auto windows = h.controller.Record(123)["body"]["windows"];
  ASSERT_EQ(windows.size(), 120u);
  EXPECT_EQ(windows[0]["start"], "2024-05-01T12:00:03Z");
  EXPECT_EQ(windows[119]["end"], "2024-05-01T12:02:03Z");
}

TEST(ReportCycle, SuccessTakesPersistsAndActsOnTheAnswer) {
  Harness h;
  h.Answer(kAnswer);
  h.daemon->Report(h.ctx, At(5));

  auto d = h.daemon->Desired();
  EXPECT_TRUE(d.Enabled);
  ASSERT_TRUE(d.Accounts);
  ASSERT_EQ(d.Accounts->size(), 3u);
  EXPECT_EQ((*d.Accounts)[1].UID, 1005);  // dave, from the password file
  EXPECT_EQ((*d.Accounts)[2].UID, 0);     // ghost is nowhere
  EXPECT_EQ(h.daemon->NextInterval(), std::chrono::seconds(3));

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
  h.daemon->Report(h.ctx, At(10));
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
  // The main loop may run a due tick after each task state and each start
  // (counted here: the calls that follow a command; the wait for the answer
  // calls it too, with no command run).
  const int wantBetween[] = {32, 32 + 32, 64 + 32, 96 + 4, 100};
  for (int cycle = 0; cycle < 5; cycle++) {
    int between = 0;
    size_t seen = h.taskCalls.size();
    h.daemon->Report(h.ctx, At(5 + cycle), [&] {
      if (h.taskCalls.size() == seen) return;
      seen = h.taskCalls.size();
      between++;
    });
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
    h.daemon->Report(h.ctx, At(5 + cycle));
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
  h.daemon->Report(h.ctx, At(5));
  EXPECT_EQ(h.daemon->NextInterval(), std::chrono::nanoseconds(0));
  EXPECT_EQ(h.daemon->Placement(), "off");
  EXPECT_TRUE(h.systemctl.calls.empty());
  EXPECT_TRUE(testutil::ReadFileOrDie(h.dir / "state/lve-state.json").find("\"enabled\":false") != std::string::npos);
}

// The controller's switch is logged when it changes, once, whatever lies
// between (a failed cycle keeps the last state).
TEST(ReportCycle, EnforcementSwitchIsLoggedWhenItChanges) {
  const char kOn[] = R"(msg="enforcement turned on by the controller" accounts=1)";
  const char kOff[] =
      R"(msg="enforcement turned off by the controller: slices keep the limits last applied" accounts=1)";
  const struct {
    const char* answer;  // nullptr: the controller is unreachable
    const char* line;    // nullptr: none
  } steps[] = {
      {R"({"enabled":false,"accounts":[{"username":"alice","uid":1001}]})", nullptr},  // off from the start
      {R"({"enabled":true,"accounts":[{"username":"alice","uid":1001}]})", kOn},
      {R"({"enabled":true,"accounts":[{"username":"alice","uid":1001}]})", nullptr},
      {nullptr, nullptr},
      {R"({"enabled":false,"accounts":[{"username":"alice","uid":1001}]})", kOff},
      {R"({"enabled":false,"accounts":[{"username":"alice","uid":1001}]})", nullptr},
      {R"({"enabled":true,"accounts":[{"username":"alice","uid":1001}]})", kOn},
  };
  Harness h;
  double t = 1;
  for (const auto& st : steps) {
    size_t before = h.lines.With("enforcement turned").size();
    h.Answer(st.answer ? st.answer : "{");  // "{" does not decode: the cycle fails
    h.daemon->Report(h.ctx, At(t++));
    auto lines = h.lines.With("enforcement turned");
    ASSERT_EQ(lines.size(), before + (st.line ? 1 : 0)) << "step " << t - 1;
    if (st.line) {
      EXPECT_NE(lines.back().find(st.line), std::string::npos) << lines.back();
    }
  }
}

// A controller that takes two seconds to answer: the ticks that fall due
// meanwhile run inside the wait, on this thread.
TEST(ReportCycle, DueTicksRunWhileTheControllerIsSlow) {
  Harness h({"--delay", "2"});
  std::vector<std::chrono::steady_clock::time_point> ticks;
  const auto start = std::chrono::steady_clock::now();
  auto between = agent::TickWhenDue(start, std::chrono::milliseconds(250), [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    h.daemon->Tick(h.ctx, At(6));
  });
  h.daemon->Report(h.ctx, At(5), between);
  EXPECT_EQ(h.daemon->LastError(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Eight fall due; slack for a loaded machine. Without ticks in the wait
  // there would be none for the whole two seconds.
  EXPECT_GE(ticks.size(), 5u);
  for (size_t i = 1; i < ticks.size(); i++) EXPECT_LT(ticks[i] - ticks[i - 1], std::chrono::milliseconds(1500)) << i;
}

// The exchange's time-out starts with the request: local work before it
// (here a task state that keeps the loop 2.5 s) leaves the controllers
// their whole two seconds.
TEST(ReportCycle, ExchangeDeadlineStartsAtTheRequest) {
  Harness h;
  agent::DaemonDeps deps;
  deps.systemctl = h.systemctl.Fn();
  deps.statusPath = h.dir / "run/varnholt/lve-status.json";
  deps.passwdPath = h.dir / "passwd";
  deps.inventoryRoot = h.dir / "node";
  deps.exchangeTimeout = std::chrono::seconds(2);
  agent::Daemon d(h.cfg, h.log, h.client.get(), h.sampler.get(), h.placer.get(), h.tasks.get(), std::move(deps));
  h.Answer(TaskAnswer(1, 1, "webserver.install"));
  d.Report(h.ctx, At(5));
  ASSERT_EQ(Started(h), 1u);
  bool slept = false;
  d.Report(h.ctx, At(10), [&] {
    if (!std::exchange(slept, true)) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  EXPECT_TRUE(slept);
  EXPECT_EQ(d.LastError(), "");
  EXPECT_EQ(h.controller.Requests(), 2);
}

TEST(ReportCycle, CancellationDuringTheExchangeFailsTheCycle) {
  Harness h({"--delay", "30"});
  auto ctx = base::Context::Background().WithCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  h.daemon->Report(ctx, At(5));
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(h.daemon->PendingCount(), 1u);
  EXPECT_EQ(h.lines.With("msg=\"report failed\"").size(), 1u);
}

}  // namespace
