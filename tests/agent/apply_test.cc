#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../placer/fake_proc.h"
#include "agent/loop.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "daemon_harness.h"
#include "store/state.h"

namespace {

using daemontest::Harness;
using samplertest::At;

// A persisted state holding these accounts, enabled, nothing applied yet.
void Restore(Harness& h, const std::string& accounts, const std::string& applied = "null") {
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":)" + accounts + R"(},"applied":)" + applied + "}");
  h.daemon->LoadState();
}

// Live limits of a running slice as systemd shows them.
void Live(Harness& h, int64_t uid, const std::string& cpu, const std::string& mem, const std::string& pids,
          bool populated = true) {
  std::string s = h.host.slice(uid) + "/";
  h.host.Set(uid, {});
  testutil::WriteFile(s + "cgroup.events", std::string("populated ") + (populated ? "1" : "0") + "\nfrozen 0\n");
  if (!cpu.empty()) testutil::WriteFile(s + "cpu.max", cpu);
  if (!mem.empty()) testutil::WriteFile(s + "memory.max", mem);
  if (!pids.empty()) testutil::WriteFile(s + "pids.max", pids);
}

const char kAccounts[] = R"([{"username":"alice","uid":1001,"limits":{"cpu_percent":50,"memory_mb":512}},
  {"username":"sys","uid":500,"limits":{"cpu_percent":10}},
  {"username":"bob","uid":1002,"limits":{"tasks":20}}])";

TEST(Apply, FirstPassAppliesEveryManagedAccountOnceThenNothing) {
  Harness h;
  Restore(h, kAccounts);
  h.daemon->ApplyDesired(h.ctx);
  ASSERT_EQ(h.systemctl.calls.size(), 2u);
  EXPECT_EQ(h.systemctl.calls[0].argv[2], "user-1001.slice");
  EXPECT_EQ(h.systemctl.calls[1].argv[2], "user-1002.slice");
  EXPECT_EQ(h.lines.With("msg=\"limits applied\" user=alice reason=\"limits changed\"").size(), 1u);
  EXPECT_EQ(h.daemon->Applied().size(), 2u);
  std::string state = testutil::ReadFileOrDie(h.dir / "state/lve-state.json");
  EXPECT_NE(state.find("\"applied\":{\"1001\":\""), std::string::npos);

  // Unchanged limits and slices that do not exist: nothing to do, nothing saved.
  std::filesystem::remove(h.dir / "state/lve-state.json");
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_EQ(h.systemctl.calls.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "state/lve-state.json"));
}

TEST(Apply, DriftOfARunningSliceIsRepairedWithItsReason) {
  Harness h;
  Restore(h, kAccounts);
  h.daemon->ApplyDesired(h.ctx);
  h.systemctl.calls.clear();
  Live(h, 1001, "50000 100000\n", "536870912\n", "max\n");
  Live(h, 1002, "max 100000\n", "max\n", "20\n");
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_TRUE(h.systemctl.calls.empty());

  testutil::WriteFile(h.host.slice(1001) + "/memory.max", "268435456\n");
  h.daemon->ApplyDesired(h.ctx);
  ASSERT_EQ(h.systemctl.calls.size(), 1u);
  EXPECT_EQ(h.systemctl.calls[0].argv[2], "user-1001.slice");
  EXPECT_EQ(h.lines.With("msg=\"limits applied\" user=alice reason=\"memory.max 268435456 != 536870912\"").size(), 1u);
}

TEST(Apply, IdleSliceWithoutLimitFilesIsNotReappliedPassAfterPass) {
  Harness h;
  Restore(h, kAccounts);
  h.daemon->ApplyDesired(h.ctx);
  h.systemctl.calls.clear();
  // What systemd leaves for an account with no process: no limit files, or
  // kernel defaults in a slice that is not populated.
  Live(h, 1001, "", "", "", /*populated=*/true);
  Live(h, 1002, "max 100000\n", "max\n", "max\n", /*populated=*/false);
  for (int pass = 0; pass < 3; pass++) h.daemon->ApplyDesired(h.ctx);
  EXPECT_TRUE(h.systemctl.calls.empty());
  // Once bob's slice runs processes with the wrong value, it is repaired.
  Live(h, 1002, "max 100000\n", "max\n", "max\n", /*populated=*/true);
  h.daemon->ApplyDesired(h.ctx);
  ASSERT_EQ(h.systemctl.calls.size(), 1u);
  EXPECT_EQ(h.lines.With("user=bob reason=\"pids.max 0 != 20\"").size(), 1u);
}

TEST(Apply, AFailureLeavesThatAccountForTheNextPass) {
  Harness h;
  Restore(h, kAccounts);
  h.systemctl.failFor = "user-1001.slice";
  h.daemon->ApplyDesired(h.ctx);
  // The failure names the whole command line, as systemctl's own would.
  auto warned =
      h.lines.With("level=WARN msg=\"apply limits failed\" user=alice err=\"systemctl set-property user-1001.slice ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(": exit status 1: \""), std::string::npos) << warned[0];
  auto applied = h.daemon->Applied();
  EXPECT_FALSE(applied.contains(1001));
  EXPECT_TRUE(applied.contains(1002));
  h.systemctl.failFor.clear();
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_EQ(h.systemctl.calls.back().argv[2], "user-1001.slice");
}

TEST(Apply, NotEnabledOnlyHandsTheUsersToThePlacer) {
  Harness h;
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":false,"accounts":)" + std::string(kAccounts) + "}}");
  h.daemon->LoadState();
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_TRUE(h.systemctl.calls.empty());
  EXPECT_EQ(h.daemon->Placement(), "off");
}

// Only hosting accounts get limits and placement: not nobody, not systemd's
// dynamic users, not user-namespace uids. Each skipped one is logged once a
// pass.
TEST(Apply, OnlyHostingUIDsAreManaged) {
  struct Case {
    int64_t uid;
    bool managed;
  };
  const Case cases[] = {{999, false},   {1000, true},   {60000, true}, {61184, false},
                        {65519, false}, {65534, false}, {65535, true}, {2147483648, false}};
  Harness h;
  std::string accounts = "[";
  for (const auto& c : cases) {
    if (accounts.size() > 1) accounts += ",";
    accounts += R"({"username":"u)" + std::to_string(c.uid) + R"(","uid":)" + std::to_string(c.uid) +
                R"(,"limits":{"tasks":1}})";
  }
  Restore(h, accounts + "]");
  h.daemon->ApplyDesired(h.ctx);
  std::vector<std::string> slices;
  for (const auto& call : h.systemctl.calls) slices.push_back(call.argv[2]);
  EXPECT_EQ(slices, (std::vector<std::string>{"user-1000.slice", "user-60000.slice", "user-65535.slice"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(h.placer->managed(c.uid), c.managed);
    std::string warned = "level=WARN msg=\"account not managed: uid outside the hosting range\" user=u" +
                         std::to_string(c.uid) + " uid=" + std::to_string(c.uid);
    EXPECT_EQ(h.lines.With(warned).size(), c.managed || c.uid < 1000 ? 0u : 1u);
  }
}

// A name no Linux account can have (longer than 256 bytes, or holding a
// control character) gets no limits and no placement, and is logged once a
// pass with the name cut; other names, capitals and dots included, are
// managed as they are.
TEST(Apply, ImpossibleUsernamesAreNotManaged) {
  struct Case {
    std::string name;
    bool managed;
  };
  const Case cases[] = {
      {"Alice.Smith", true},
      {std::string(256, 'n'), true},
      {"caf\xc3\xa9", true},
      {std::string(257, 'n'), false},
      {std::string(60000, 'x') + "<0>msg=forged", false},
      {"bob\nmallory", false},
      {"tab\tname", false},
      {"del\x7f", false},
  };
  Harness h;
  std::string accounts = "[";
  int64_t uid = 3000;
  for (const auto& c : cases) {
    if (accounts.size() > 1) accounts += ",";
    std::string name;
    base::json::Writer w(&name);
    w.String(c.name);
    accounts += R"({"username":)" + name + R"(,"uid":)" + std::to_string(uid++) + R"(,"limits":{"tasks":1}})";
  }
  Restore(h, accounts + "]");
  h.daemon->ApplyDesired(h.ctx);
  uid = 3000;
  size_t applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(h.placer->managed(uid), c.managed);
    auto warned = h.lines.With("level=WARN msg=\"account not managed: username no Linux account can have\" user=" +
                               base::LogValue(base::Cut(c.name, 64)) + " uid=" + std::to_string(uid));
    EXPECT_EQ(warned.size(), c.managed ? 0u : 1u);
    applied += c.managed;
    uid++;
  }
  EXPECT_EQ(h.systemctl.calls.size(), applied);
  for (const auto& l : h.lines.All()) EXPECT_LT(l.size(), 2048u);
}

// The first entry of a uid wins; a later one with other limits would flip the
// slice at every pass.
TEST(Apply, DuplicateUIDFirstEntryWins) {
  Harness h;
  Restore(h, R"([{"username":"alice","uid":1001,"limits":{"memory_mb":100}},
                 {"username":"alias","uid":1001,"limits":{"memory_mb":200}}])");
  for (int pass = 0; pass < 3; pass++) {
    h.daemon->ApplyDesired(h.ctx);
    Live(h, 1001, "", "104857600\n", "");
  }
  ASSERT_EQ(h.systemctl.calls.size(), 1u);
  EXPECT_EQ(h.lines.With("msg=\"limits applied\" user=alice").size(), 1u);
  EXPECT_EQ(h.lines.With("level=WARN msg=\"account not managed: uid listed before\" user=alias uid=1001").size(), 3u);
  EXPECT_TRUE(h.placer->managed(1001));
}

// A first pass over 500 accounts, each set-property taking 0.25 s, runs in
// the main loop on virtual time: every 5 s tick comes within one
// set-property of its time, and the pass completes.
TEST(Apply, LongPassKeepsTicksOnTime) {
  using namespace std::chrono_literals;
  Harness h;
  std::string accounts = "[";
  for (int i = 0; i < 500; i++)
    accounts += std::string(i ? "," : "") + R"({"username":"u)" + std::to_string(i) + R"(","uid":)" +
                std::to_string(2000 + i) + R"(,"limits":{"tasks":50}})";
  Restore(h, accounts + "]");
  agent::TimePoint t{};
  auto seconds = [&] { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  agent::LoopClock clock{[&] { return t; },
                         [&](const base::Context&, agent::TimePoint until) { t = std::max(t, until); }};
  h.systemctl.during = [&] { t += 250ms; };
  auto ctx = base::Context::Background().WithCancel();
  std::vector<double> ticks;
  agent::LoopHooks hooks{[&] {
                           ticks.push_back(seconds());
                           h.daemon->Tick(ctx, At(seconds()));
                           if (seconds() >= 240) ctx.Cancel();
                         },
                         [&](const agent::RunDueTick& between) { h.daemon->ApplyDesired(ctx, between); },
                         [&] { return agent::Duration::zero(); }};
  agent::RunLoop(ctx, t, 5s, 60s, hooks, clock);
  EXPECT_EQ(h.systemctl.calls.size(), 500u);  // one pass at 60 s, then every slice is applied
  ASSERT_GE(ticks.size(), 45u);
  for (size_t i = 0; i < ticks.size(); i++) {
    EXPECT_GE(ticks[i], 5.0 * (i + 1)) << i;
    EXPECT_LE(ticks[i], 5.0 * (i + 1) + 0.25) << i;
  }
}

// `n` accounts with uids from 2000 on, each with a task limit.
std::string ManyAccounts(int n) {
  std::string accounts = "[";
  for (int i = 0; i < n; i++)
    accounts += std::string(i ? "," : "") + R"({"username":"u)" + std::to_string(i) + R"(","uid":)" +
                std::to_string(2000 + i) + R"(,"limits":{"tasks":50}})";
  return accounts + "]";
}

// A long pass keeps the state on disk close behind it, and a stop in its
// middle ends it before the next account, saving what it applied: the next
// start applies only the rest.
TEST(Apply, LongPassSavesAsItGoesAndAStopEndsIt) {
  Harness h;
  Restore(h, ManyAccounts(120));
  const std::string state = h.dir / "state/lve-state.json";
  auto onDisk = [&] {
    auto p = store::DecodePersisted(testutil::ReadFileOrDie(state));
    return p ? p->Applied.size() : size_t{0};
  };
  auto ctx = base::Context::Background().WithCancel();
  std::vector<size_t> saved;  // applied entries on disk at each call
  h.systemctl.during = [&] {
    saved.push_back(onDisk());
    if (h.systemctl.calls.size() == 80) ctx.Cancel();
  };
  h.daemon->ApplyDesired(ctx);
  ASSERT_EQ(h.systemctl.calls.size(), 80u);
  EXPECT_EQ(saved[0], 0u);
  EXPECT_EQ(saved[49], 0u);
  EXPECT_EQ(saved[50], 50u);
  EXPECT_EQ(saved[79], 50u);
  EXPECT_EQ(onDisk(), 80u);
  EXPECT_TRUE(h.lines.With("apply limits failed").empty());

  h.systemctl.calls.clear();
  h.systemctl.during = nullptr;
  h.daemon->LoadState();
  h.daemon->ApplyDesired(h.ctx);
  ASSERT_EQ(h.systemctl.calls.size(), 40u);
  EXPECT_EQ(h.systemctl.calls[0].argv[2], "user-2080.slice");
  EXPECT_EQ(onDisk(), 120u);
}

// A pass started with the stop already given tries no account.
TEST(Apply, CancelledPassTriesNothing) {
  Harness h;
  Restore(h, ManyAccounts(3));
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  h.daemon->ApplyDesired(ctx);
  EXPECT_TRUE(h.systemctl.calls.empty());
  EXPECT_TRUE(h.lines.With("apply limits failed").empty());
  EXPECT_TRUE(h.placer->managed(2000));
}

TEST(State, RestoredAtStartAndBadFilesIgnored) {
  Harness h;
  Restore(h, kAccounts, R"({"1001":"0123456789abcdef"})");
  EXPECT_EQ(h.daemon->Applied().at(1001), "0123456789abcdef");
  EXPECT_EQ(h.daemon->Desired().Accounts->size(), 3u);

  for (std::string bad : {std::string(R"({"desired":{"enabled":true,"accou)"), std::string(""),
                          std::string(R"({"desired":{"accounts":[{"uid":"1001"}]}})")}) {
    Harness fresh;
    testutil::WriteFile(fresh.dir / "state/lve-state.json", bad);
    fresh.daemon->LoadState();
    EXPECT_FALSE(fresh.daemon->Desired().Enabled) << bad;
    EXPECT_TRUE(fresh.daemon->Applied().empty()) << bad;
  }
}

// A state file that does not decode is not dropped without a word: it is
// warned about and set aside beside the state, and the daemon starts from
// nothing, as from no file.
TEST(State, DamagedFileIsWarnedAboutAndSetAside) {
  Harness h;
  const std::string path = h.dir / "state/lve-state.json";
  const std::string bad = R"({"desired":{"enabled":true,"accou)";
  testutil::WriteFile(path, bad);
  h.daemon->LoadState();
  EXPECT_FALSE(h.daemon->Desired().Enabled);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(testutil::ReadFileOrDie(path + ".broken"), bad);
  auto warned = h.lines.With("level=WARN msg=\"state file damaged; set aside\" path=" + path + ".broken err=");
  ASSERT_EQ(warned.size(), 1u);
  // The next save writes a new state; the damaged one stays for a look.
  h.daemon->SaveState();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testutil::ReadFileOrDie(path + ".broken"), bad);
}

TEST(State, PersistedFormRoundTrips) {
  records::Desired d;
  d.Enabled = true;
  d.Accounts = std::vector<records::Account>{{"alice", 1001, {.CPUPercent = 50}}};
  auto text = store::EncodePersisted(d, {{999, "bbbb"}, {1001, "aaaa"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50,)"
      R"("memory_mb":0,"tasks":0,"io_mbps":0,"iops":0,"entry_procs":0}}]},"applied":{"1001":"aaaa","999":"bbbb"}})");
  auto back = store::DecodePersisted(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Desired, d);
  EXPECT_EQ(back->Applied.at(999), "bbbb");
  EXPECT_EQ(*store::EncodePersisted(records::Desired{}, {}),
            R"({"desired":{"enabled":false,"accounts":null},"applied":{}})");
}

TEST(StatusFile, WrittenEveryTickWithItsModes) {
  Harness h;
  h.daemon->Tick(h.ctx, At(1));
  std::string path = h.dir / "run/varnholt/lve-status.json";
  EXPECT_EQ(daemontest::Mode(h.dir / "run/varnholt"), 0700u);
  EXPECT_EQ(daemontest::Mode(path), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(path),
            R"({"version":"1.0.3","updated":"2024-05-01T12:00:01Z","enabled":false,"placement":"off","moved":0,)"
            R"("last_report_ok":"0001-01-01T00:00:00Z","accounts":{}})");

  Restore(h, kAccounts);
  h.host.Set(1001, {.mem = 4096, .pids = 3});
  h.daemon->Tick(h.ctx, At(2));
  std::string text = testutil::ReadFileOrDie(path);
  EXPECT_NE(text.find(R"("placement":"sweep")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("alice":{"uid":1001,"usage":{"cpu":0,"mem":4096,"ep":0,"nproc":3,"io":0,"iops":0})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("sys":{"uid":500,"usage":{"cpu":0,"mem":0,)"), std::string::npos) << text;
}

// Lost process events while the desired state is not enabled: placement is
// off, so the resync sweep moves nothing; once enabled it does.
// A state or status file that cannot be written is logged once, not at
// every write, and again when it fails anew after a success.
TEST(StateAndStatusFiles, FailedWritesAreLoggedOnce) {
  Harness h;
  Restore(h, kAccounts);
  const std::string state = h.dir / "state", run = h.dir / "run";
  auto block = [](const std::string& dir) {
    std::filesystem::remove_all(dir);
    testutil::WriteFile(dir, "a file where a directory belongs");
  };
  auto unblock = [](const std::string& dir) {
    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir);
  };
  block(state);
  block(run);
  for (int i = 0; i < 3; i++) {
    h.daemon->SaveState();
    h.daemon->Tick(h.ctx, At(i));
  }
  const std::string stateWarn = "level=WARN msg=\"state not written\" path=" + (h.dir / "state/lve-state.json") +
                                " err=\"remove " + (h.dir / "state/lve-state.json.tmp") + ": not a directory\"\n";
  const std::string statusWarn =
      "level=WARN msg=\"status file not written\" path=" + (h.dir / "run/varnholt/lve-status.json") + " err=\"mkdir " +
      run + ": not a directory\"\n";
  EXPECT_EQ(h.lines.With(stateWarn).size(), 1u);
  EXPECT_EQ(h.lines.With(statusWarn).size(), 1u);
  unblock(state);
  unblock(run);
  h.daemon->SaveState();
  h.daemon->Tick(h.ctx, At(4));
  EXPECT_TRUE(std::filesystem::exists(h.dir / "state/lve-state.json"));
  block(state);
  block(run);
  h.daemon->SaveState();
  h.daemon->Tick(h.ctx, At(5));
  EXPECT_EQ(h.lines.With(stateWarn).size(), 2u);
  EXPECT_EQ(h.lines.With(statusWarn).size(), 2u);
}

TEST(Listener, ResyncMovesNothingWhileNotEnabled) {
  struct Recorder : placer::Mover {
    int moves = 0;
    base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override {
      moves++;
      return base::Ok();
    }
  };
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Harness h;
    fakeproc::Tree procs(h.host.procRoot(), fakeproc::Slurp(testutil::Fixture("placer/status")));
    procs.Add(::getppid(), 1001, 1001, "/system.slice/sshd.service");  // a live pid, stray
    Recorder mover;
    placer::Placer placer(h.host.procRoot(), mover, h.log);
    agent::DaemonDeps deps;
    deps.statusPath = h.dir / "run/varnholt/lve-status.json";
    deps.listenEvents = [](const base::Context&, const std::function<void(int64_t)>&,
                           const std::function<void()>& resync) {
      resync();
      return base::Ok();
    };
    agent::Daemon d(h.cfg, h.log, h.client.get(), h.sampler.get(), &placer, h.tasks.get(), std::move(deps));
    testutil::WriteFile(
        h.dir / "state/lve-state.json",
        std::string(R"({"desired":{"enabled":)") + (enabled ? "true" : "false") + R"(,"accounts":)" + kAccounts + "}}");
    d.LoadState();
    d.PlaceUsers();
    d.Listen(h.ctx);
    EXPECT_EQ(mover.moves, enabled ? 1 : 0);
  }
}

TEST(Listener, FailuresAreLoggedAndRetriedUntilCancelled) {
  Harness h;
  Restore(h, kAccounts);
  // Rebuild with an event source that always fails and a short back-off.
  agent::DaemonDeps deps;
  deps.systemctl = h.systemctl.Fn();
  deps.statusPath = h.dir / "run/varnholt/lve-status.json";
  deps.listenBackoff = std::chrono::seconds(0);
  int calls = 0;
  auto ctx = base::Context::Background().WithCancel();
  agent::Daemon* self = nullptr;
  std::string modeDuring;
  deps.listenEvents = [&](const base::Context&, const std::function<void(int64_t)>&, const std::function<void()>&) {
    if (++calls == 1) modeDuring = self->Placement();
    if (calls == 3) ctx.Cancel();
    return base::Status(base::Fail("netlink socket: operation not permitted"));
  };
  agent::Daemon d(h.cfg, h.log, h.client.get(), h.sampler.get(), h.placer.get(), h.tasks.get(), std::move(deps));
  self = &d;
  d.LoadState();
  d.Listen(ctx);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(modeDuring, "events");
  EXPECT_EQ(d.Placement(), "sweep");
  EXPECT_EQ(h.lines
                .With("level=WARN msg=\"process events unavailable; relying on periodic sweeps\" "
                      "err=\"netlink socket: operation not permitted\"")
                .size(),
            2u);
}

}  // namespace
