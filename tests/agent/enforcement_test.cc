// Whether the limits asked for are in force: what the daemon's passes find,
// in the file beside the status file, the metric and the service status.
#include "store/enforcement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon_harness.h"

namespace {

using daemontest::Harness;
using samplertest::At;

void Restore(Harness& h, const std::string& accounts) {
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":)" + accounts + R"(},"applied":null})");
  h.daemon->LoadState();
}

const char kAccounts[] = R"([{"username":"alice","uid":1001,"limits":{"cpu_percent":40}},
  {"username":"sys","uid":500,"limits":{"cpu_percent":10}},
  {"username":"bob","uid":1002,"limits":{"tasks":20}}])";

store::EnforcementFile Load(const Harness& h) {
  auto ef = store::LoadEnforcement(h.dir / "run/varnholt/lve-limits.json");
  EXPECT_TRUE(ef) << (ef ? "" : ef.error().message());
  return ef ? *ef : store::EnforcementFile{};
}

std::string Metric(Harness& h, const std::string& account, int64_t uid) {
  std::string text = testutil::ReadFileOrDie(h.cfg->MetricsFile);
  std::string head =
      "varnholt_lve_limits_not_in_force{account=\"" + account + "\",uid=\"" + std::to_string(uid) + "\"} ";
  size_t at = text.find(head);
  return at == std::string::npos ? "absent" : text.substr(at + head.size(), 1);
}

TEST(Enforcement, RefusedPropertyIsFailedEverywhereUntilSystemdTakesIt) {
  Harness h;
  h.cfg->MetricsFile = h.dir / "lve.prom";
  Restore(h, kAccounts);
  h.systemctl.failFor = "user-1001.slice";
  h.daemon->ApplyDesired(h.ctx);

  store::EnforcementFile ef = Load(h);
  EXPECT_TRUE(ef.Enabled);
  ASSERT_EQ(ef.Accounts.size(), 2u);  // uid 500 is not limited, so not listed
  const store::Enforcement alice = ef.Accounts.at("alice");
  EXPECT_EQ(alice.State, store::kFailed);
  EXPECT_NE(alice.Error.find("systemctl set-property user-1001.slice "), std::string::npos) << alice.Error;
  EXPECT_NE(alice.Error.find("exit status 1"), std::string::npos) << alice.Error;
  EXPECT_EQ(ef.Accounts.at("bob").State, store::kApplied);
  EXPECT_EQ(ef.Accounts.at("bob").Error, "");
  EXPECT_EQ(daemontest::Mode(h.dir / "run/varnholt/lve-limits.json"), 0600u);
  EXPECT_NE(h.daemon->ServiceStatus().find(", limits not in force for 1 account(s)"), std::string::npos)
      << h.daemon->ServiceStatus();
  h.daemon->Tick(h.ctx, At(1));
  EXPECT_EQ(Metric(h, "alice", 1001), "1");
  EXPECT_EQ(Metric(h, "bob", 1002), "0");
  EXPECT_EQ(Metric(h, "sys", 500), "absent");

  // Failing again: still failed since the first failure.
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_EQ(Load(h).Accounts.at("alice").Since, alice.Since);
  EXPECT_EQ(Load(h).Accounts.at("alice").State, store::kFailed);

  h.systemctl.failFor.clear();
  h.daemon->ApplyDesired(h.ctx);
  ef = Load(h);
  EXPECT_EQ(ef.Accounts.at("alice").State, store::kApplied);
  EXPECT_EQ(ef.Accounts.at("alice").Error, "");
  EXPECT_TRUE(store::NotInForce(ef).empty());
  EXPECT_EQ(h.daemon->ServiceStatus().find("not in force"), std::string::npos) << h.daemon->ServiceStatus();
  h.daemon->Tick(h.ctx, At(2));
  EXPECT_EQ(Metric(h, "alice", 1001), "0");
}

TEST(Enforcement, ChangedLimitsArePendingUntilAPassSetsThem) {
  Harness h;
  Restore(h, kAccounts);
  h.daemon->ApplyDesired(h.ctx);
  ASSERT_TRUE(store::NotInForce(Load(h)).empty());

  // A new answer: the tick before the pass finds alice's limits not set.
  Restore(h, R"([{"username":"alice","uid":1001,"limits":{"cpu_percent":80}},
                 {"username":"bob","uid":1002,"limits":{"tasks":20}}])");
  h.daemon->Tick(h.ctx, At(5));
  store::EnforcementFile ef = Load(h);
  EXPECT_EQ(ef.Accounts.at("alice").State, store::kPending);
  EXPECT_EQ(ef.Accounts.at("alice").Since, At(5).UTC());
  EXPECT_EQ(ef.Accounts.at("bob").State, store::kApplied);

  h.daemon->ApplyDesired(h.ctx);
  EXPECT_EQ(Load(h).Accounts.at("alice").State, store::kApplied);
}

TEST(Enforcement, NotEnabledListsNothingAsMissing) {
  Harness h;
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":false,"accounts":)" + std::string(kAccounts) + "}}");
  h.daemon->LoadState();
  h.daemon->ApplyDesired(h.ctx);
  store::EnforcementFile ef = Load(h);
  EXPECT_FALSE(ef.Enabled);
  EXPECT_TRUE(ef.Accounts.empty());
}

// An account the controller sent without a uid, whose name is not in the
// password file, keeps uid 0: root's slice is not its own. It is left out
// of sampling and limits, and said so once per answer.
TEST(Enforcement, UnresolvedAccountIsLoggedOncePerPassAndNeverSampled) {
  Harness h;
  h.host.Set(0, {.usec = 5000000, .mem = 1 << 30, .pids = 99});
  Restore(h, R"([{"username":"ghost","uid":0,"limits":{"cpu_percent":40}}])");
  h.daemon->ApplyDesired(h.ctx);
  h.daemon->Tick(h.ctx, At(1));
  h.host.Set(0, {.usec = 9000000, .mem = 1 << 30, .pids = 99});
  h.daemon->Tick(h.ctx, At(2));
  h.daemon->ApplyDesired(h.ctx);
  EXPECT_EQ(h.lines.With("level=WARN msg=\"account not sampled: username not in /etc/passwd\" user=ghost uid=0").size(),
            2u);
  EXPECT_TRUE(h.systemctl.calls.empty());
  EXPECT_TRUE(Load(h).Accounts.empty());
  std::string status = testutil::ReadFileOrDie(h.dir / "run/varnholt/lve-status.json");
  EXPECT_NE(status.find(R"("ghost":{"uid":0,"usage":{"cpu":0,"mem":0,"ep":0,"nproc":0,)"), std::string::npos) << status;
  EXPECT_TRUE(h.sampler->Current().empty());
}

// The enforcement file's write reports its errors as the daemon's other
// files do: one warning when writing starts to fail, one line when it
// works again.
TEST(Enforcement, FailedWriteIsWarnedOnceAndItsEndTold) {
  Harness h;
  Restore(h, kAccounts);
  const std::string path = h.dir / "run/varnholt/lve-limits.json";
  testutil::WriteFile(path + "/in-the-way", "a directory where the file belongs");
  for (int i = 0; i < 3; i++) h.daemon->Tick(h.ctx, At(i));
  auto warned = h.lines.With("level=WARN msg=\"enforcement file not written\" path=" + path + " err=");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("is a directory"), std::string::npos) << warned[0];
  EXPECT_TRUE(std::filesystem::exists(h.dir / "run/varnholt/lve-status.json"));
  EXPECT_TRUE(h.lines.With("written again").empty());

  std::filesystem::remove_all(path);
  h.daemon->Tick(h.ctx, At(4));
  h.daemon->Tick(h.ctx, At(5));
  EXPECT_EQ(h.lines.With("level=INFO msg=\"enforcement file written again\" path=" + path).size(), 1u);
  EXPECT_EQ(Load(h).Accounts.size(), 2u);
  EXPECT_EQ(h.lines.With("enforcement file not written").size(), 1u);
}

}  // namespace
