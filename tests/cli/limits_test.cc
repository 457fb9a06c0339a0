// The `limits` command: the limits asked for beside those in the slice, and
// what the daemon found when it set them.
#include "cli/limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Runs the limits command against a made-up node in a temporary directory and checks its output,
// error text and exit code. The fixture writes the configuration, the desired state, the slices'
// cgroup files and the daemon's findings. Its run helper then points the command at them with a
// chosen user id and a fixed clock. Each test builds its own node, so it can delete a file before
// a run without disturbing the others.
struct Outcome {
  base::Status st;
  // Starts at a value no test expects, so a check for 2 cannot pass on an exit code that was left
  // untouched.
  int exitCode = -1;
  std::string out, err;
};

// A node: alice's CPU limit was refused (the slice still holds 100 %), bob's
// are in force, sys is a system user and ghost was never resolved.
struct Node {
  Node() {
    // Both paths lead into the temporary directory, so the command reads these files and not the
    // host's real cgroup tree.
    testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://c.example"],"node_token":"t","lve":{)"
                                            R"("state_dir":")" +
                                                dir / "state" + R"(","cgroup_root":")" + dir / "cgroup" + R"("}})");
    testutil::WriteFile(dir / "state/lve-state.json",
                        R"({"desired":{"enabled":true,"accounts":[)"
                        R"({"username":"alice","uid":1001,"limits":{"cpu_percent":40,"memory_mb":512,"tasks":50}},)"
                        R"({"username":"bob","uid":1002,"limits":{"tasks":20}},)"
                        R"({"username":"sys","uid":500,"limits":{"cpu_percent":10}},)"
                        R"({"username":"ghost","uid":0,"limits":{"cpu_percent":10}}]},"applied":{}})");
    // cpu.max holds a quota and a period: 100000 of 100000 is 100 %, where the 40 % asked for
    // would be 40000. Only these two uids get a slice, so sys and ghost have nothing in force to
    // show.
    Slice(1001, "100000 100000\n", "max\n", "max\n");
    Slice(1002, "max 100000\n", "max\n", "20\n");
    testutil::WriteFile(dir / "lve-limits.json",
                        R"({"updated":"2025-03-01T10:00:00Z","enabled":true,"accounts":{)"
                        R"("alice":{"uid":1001,"state":"failed","since":"2025-03-01T09:55:00Z",)"
                        R"("checked":"2025-03-01T10:00:00Z","error":"set-property: Access denied\u001b[2J"},)"
                        R"("bob":{"uid":1002,"state":"applied","since":"2025-03-01T08:00:00Z",)"
                        R"("checked":"2025-03-01T10:00:00Z"}}})");
  }
  // io.max is left out on purpose: the tests expect "-" in the table and null in JSON for the IO
  // figures in force.
  void Slice(int64_t uid, const std::string& cpu, const std::string& mem, const std::string& pids) {
    std::string s = dir / ("cgroup/user.slice/user-" + std::to_string(uid) + ".slice/");
    testutil::WriteFile(s + "cpu.max", cpu);
    testutil::WriteFile(s + "memory.max", mem);
    testutil::WriteFile(s + "pids.max", pids);
  }
  // Takes the arguments by value because it puts -config in front of them, ahead of any account
  // name.
  Outcome Run(std::vector<std::string> args, uid_t euid = 0) {
    args.insert(args.begin(), {"-config", dir / "agent.json"});
    cli::LimitsHost host;
    host.enforcementPath = dir / "lve-limits.json";
    host.euid = [euid] { return euid; };
    // The fixed time makes the FOR column exact: alice since 09:55:00 gives 5m30s, bob since
    // 08:00:00 gives 2h0m with the seconds dropped.
    host.now = [] {
      base::Time t;
      base::ParseRFC3339("2025-03-01T10:00:30Z", &t);
      return t;
    };
    std::ostringstream out, err;
    Outcome o;
    o.st = cli::Limits(args, out, err, &o.exitCode, host);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  testutil::TempDir dir;
};

TEST(Limits, TableShowsAskedBesideInForceAndTheError) {
  Node n;
  auto o = n.Run({});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.err, "");
  // Each cell reads asked/in force: ∞ means no limit, "-" that there is no value for the slice.
  // The escape character in alice's error must come out as the visible text \x1b.
  EXPECT_EQ(o.out, "limits asked for / in force in the slice (cpu.max, memory.max, pids.max, io.max)\n"
                   "USER   UID   STATE      FOR    CPU       MEM     NPROC  IO   IOPS  \n"
                   "alice  1001  failed     5m30s  40%/100%  512M/∞  50/∞   ∞/-  ∞/-   \n"
                   "bob    1002  applied    2h0m   ∞/∞       ∞/∞     20/20  ∞/-  ∞/-   \n"
                   "ghost  0     unmanaged  -      10%/-     ∞/-     ∞/-    ∞/-  ∞/-   \n"
                   "sys    500   unmanaged  -      10%/-     ∞/-     ∞/-    ∞/-  ∞/-   \n"
                   "alice: setting the limits failed: set-property: Access denied\\x1b[2J\n");
}

TEST(Limits, OneAccountAsJSONFlagsOnEitherSide) {
  Node n;
  // In the live part 0 stands for "max" and null for a figure that was not found, so the two must
  // stay distinct.
  const std::string want = R"({
  "enabled": true,
  "accounts": {
    "alice": {
      "uid": 1001,
      "state": "failed",
      "since": "2025-03-01T09:55:00Z",
      "checked": "2025-03-01T10:00:00Z",
      "error": "set-property: Access denied\u001b[2J",
      "desired": {
        "cpu_percent": 40,
        "memory_mb": 512,
        "tasks": 50,
        "io_mbps": 0,
        "iops": 0,
        "entry_procs": 0
      },
      "live": {
        "slice": true,
        "cpu_percent": 100,
        "memory_mb": 0,
        "tasks": 0,
        "io_mbps": null,
        "iops": null
      }
    }
  }
}
)";
  // The first element spells out its type because the list's element type cannot be deduced from a
  // bare braced list.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-json", "alice"}, {"alice", "-json"}}) {
    auto o = n.Run(args);
    ASSERT_TRUE(o.st) << o.st.error().message();
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
  }
  // bob is an account too, but only one is taken: refused, not dropped.
  auto extra = n.Run({"alice", "-json", "bob"});
  EXPECT_EQ(extra.exitCode, 2);
  EXPECT_EQ(extra.out, "");
  // rfind with position 0 is a prefix test, so the flag descriptions after the usage line may
  // change freely.
  EXPECT_EQ(extra.err.rfind("unexpected argument \"bob\": the ACCOUNT is \"alice\" and only one is taken\n"
                            "Usage of limits:\n",
                            0),
            0u)
      << extra.err;
}

TEST(Limits, Errors) {
  Node n;
  struct Case {
    std::vector<std::string> args;
    uid_t euid;
    std::string message;
  } cases[] = {
      {{"zed"}, 0, "account zed is not managed on this node"},
      {{}, 1000, "limits must be run as root: the state and the slices are root's to read"},
  };
  for (const auto& c : cases) {
    auto o = n.Run(c.args, c.euid);
    ASSERT_FALSE(o.st) << c.message;
    EXPECT_EQ(o.st.error().message(), c.message);
    EXPECT_EQ(o.out, "");
  }
  // Removed only after the loop, since looking up zed needs the desired state to be there.
  std::filesystem::remove(n.dir / "state/lve-state.json");
  auto none = n.Run({});
  ASSERT_FALSE(none.st);
  EXPECT_EQ(none.st.error().message(), "no desired limits yet: " + (n.dir / "state/lve-state.json") +
                                           " is missing (the agent has not had an answer)");
  // The state file is still gone here, so exit code 2 also shows that a bad flag is refused
  // without it.
  auto bad = n.Run({"-bogus"});
  EXPECT_EQ(bad.exitCode, 2);
}

// Without the daemon's file the live values still show; the state is
// unknown and standard error says why.
TEST(Limits, NoEnforcementFile) {
  Node n;
  std::filesystem::remove(n.dir / "lve-limits.json");
  auto o = n.Run({"bob"});
  ASSERT_TRUE(o.st);
  // The 20/20 still comes from the desired state and pids.max; only the state and its duration
  // depend on the removed file.
  EXPECT_NE(o.out.find("bob   1002  unknown  -    ∞/∞  ∞/∞  20/20  ∞/-  ∞/-"), std::string::npos) << o.out;
  EXPECT_EQ(o.err.rfind("varnholt-lve: warning: no enforcement state (open ", 0), 0u) << o.err;
}

}  // namespace
