/*
 * Drives the sweep command against a fake node in a temporary directory: a config file, a state
 * directory and a process tree holding one stray process. Each test lays down the node first, may
 * then write the persisted account list, and runs the command in-process to compare its error
 * message and printed count. The config has to exist before the sweep, because it tells the
 * command where the state, process and cgroup trees are.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "testutil.h"

namespace {

struct Outcome {
  std::string err, out, msg;
  int flagExit = -1;
};

Outcome Sweep(const testutil::TempDir& dir) {
  std::ostringstream out, err;
  Outcome o;
  auto st = cli::Sweep({"-config", dir / "agent.json"}, out, err, &o.flagExit);
  // msg stays empty on success, so comparing it with "" is how a test checks that the sweep
  // succeeded.
  if (!st) o.msg = st.error().message();
  o.out = out.str();
  o.err = err.str();
  return o;
}

void Node(const testutil::TempDir& dir) {
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://c"],"node_token":"t","lve":{"state_dir":")" +
                                              (dir / "state") + R"(","proc_root":")" + (dir / "proc") +
                                              R"(","cgroup_root":")" + (dir / "cgroup") + R"("}})");
  // Creates the state directory without an account list in it, the starting point
  // NeedsTheAccountList relies on.
  testutil::WriteFile(dir / "state/.keep", "");
  // One process of uid 1001 outside its slice; its pid is not alive on the
  // host (the mover writes host pids), so the mover has nothing to start and
  // counts it as moved.
  int pid = 4242;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) pid++;
  const std::string proc = dir / ("proc/" + std::to_string(pid));
  testutil::WriteFile(proc + "/status", "Name:\tphp\nUid:\t1001\t1001\t1001\t1001\n");
  testutil::WriteFile(proc + "/cgroup", "0::/system.slice/cron.service\n");
}

TEST(SweepCommand, NeedsTheAccountList) {
  testutil::TempDir dir;
  Node(dir);
  auto o = Sweep(dir);
  EXPECT_EQ(o.msg, "no account list yet (varnholt-lve has not reported to the controller): open " +
                       (dir / "state/lve-state.json") + ": no such file or directory");
  EXPECT_EQ(o.out, "");
}

TEST(SweepCommand, CountsWhatItMoved) {
  struct Case {
    std::string state;
    std::string out;
  } cases[] = {
      {R"({"desired":{"enabled":false,"accounts":null}})", "moved 0 process(es) into their account slices\n"},
      {R"({"desired":{"accounts":[{"username":"sys","uid":999}]}})", "moved 0 process(es) into their account slices\n"},
      // Not enabled: the sweep still moves the listed accounts' strays.
      {R"({"desired":{"enabled":false,"accounts":[{"username":"alice","uid":1001}]}})",
       "moved 1 process(es) into their account slices\n"},
  };
  // The node's only process has uid 1001, so the count is 1 just when the list names that uid;
  // null accounts and a list with uid 999 both give 0.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Node(dir);
    testutil::WriteFile(dir / "state/lve-state.json", c.state);
    auto o = Sweep(dir);
    EXPECT_EQ(o.msg, "") << c.state;
    EXPECT_EQ(o.out, c.out) << c.state;
  }
}

TEST(SweepCommand, BadStateAndBadConfig) {
  testutil::TempDir dir;
  Node(dir);
  testutil::WriteFile(dir / "state/lve-state.json", R"({"desired":{"accounts":[{"uid":1.5}]}})");
  EXPECT_EQ(Sweep(dir).msg, "json: cannot unmarshal number 1.5 into field accounts.uid of type int64");
  // The bad state file is still there, so this message also shows that a config error is reported
  // ahead of a state error.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":[]})");
  EXPECT_EQ(Sweep(dir).msg, (dir / "agent.json") + ": no controllers configured");
}

}  // namespace
