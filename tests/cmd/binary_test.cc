// The built program as a process: command words, exit statuses, start-up
// failures and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/exec.h"
#include "testutil.h"

namespace {

// Without LVE_BINARY the path is relative, so the tests must then be started from the directory
// that holds the built program.
std::string Binary() {
  const char* b = getenv("LVE_BINARY");
  return b ? b : "./varnholt-lve";
}

struct Outcome {
  int exit;
  std::string output;
};

// Runs the program to its end, for at most 30 seconds. The exit code is read back from the error
// text: "exit status 2" has a 12-character prefix and gives 2. A failure with other wording gives
// -1, which matches no expected status here.
Outcome RunBinary(const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)), Binary(), args);
  int code = 0;
  if (!r.status) {
    const std::string& m = r.status.error().message();
    code = m.rfind("exit status ", 0) == 0 ? std::stoi(m.substr(12)) : -1;
  }
  return {code, r.output};
}

const char kUsage[] = "usage: varnholt-lve run|status|sweep|version [-config path]\n";

TEST(Binary, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    // Empty means the text is not compared, only the exit status; a part of the flag error's text
    // is checked after the loop.
    std::string output;
  } cases[] = {
      {{"version"}, 0, "1.0.3\n"},
      {{"-v", "extra"}, 0, "1.0.3\n"},
      {{"--version"}, 0, "1.0.3\n"},
      {{}, 2, kUsage},
      {{"help"}, 2, kUsage},
      {{"run", "-nope"}, 2, ""},
      {{"run", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto o = RunBinary(c.args);
    EXPECT_EQ(o.exit, c.exit) << (c.args.empty() ? "" : c.args[0]);
    if (!c.output.empty()) {
      EXPECT_EQ(o.output, c.output);
    }
  }
  EXPECT_NE(RunBinary({"run", "-nope"}).output.find("flag provided but not defined: -nope\nUsage of run:\n"),
            std::string::npos);
}

TEST(Binary, StartUpFailures) {
  testutil::TempDir dir;
  auto o = RunBinary({"run", "-config", dir / "missing.json"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.output, "varnholt-lve: open " + (dir / "missing.json") + ": no such file or directory\n");

  // The cgroup root exists but holds no cgroup.controllers file, and that is enough for run to
  // treat cgroup v2 as not mounted.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://127.0.0.1:1"],"node_token":"t",
    "lve":{"cgroup_root":")" + dir.path() + R"("}})");
  o = RunBinary({"run", "-config", dir / "agent.json"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.output, "varnholt-lve: cgroup v2 is not mounted at " + dir.path() +
                          " (AlmaLinux 9 uses cgroup v2 by default)\n");
}

TEST(Binary, StopsCleanlyOnSigterm) {
  testutil::TempDir dir;
  // This file gets the daemon past the check that StartUpFailures trips over.
  testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpu memory io pids\n");
  testutil::WriteFile(dir / "state/.keep", "");
  // Two faults the daemon has to survive: a controller address where the report fails, and a
  // device path that does not exist.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://127.0.0.1:1"],"node_token":"t",
    "io_device":")" + (dir / "no-such-device") + R"(",
    "lve":{"cgroup_root":")" + (dir / "cgroup") + R"(","proc_root":")" + (dir / "proc") + R"(",
    "state_dir":")" + (dir / "state") + R"(","disable_placement":true}})");
  testutil::Child child(testutil::InPrivateRun({Binary(), "run", "-config", dir / "agent.json"}));
  // The first failed report shows that start-up is over, so SIGTERM reaches a running daemon and
  // not one still starting.
  ASSERT_TRUE(child.WaitFor("msg=\"report failed\"", 30)) << child.Output();
  int ws = child.Stop(SIGTERM, 10);
  std::string out = child.Output();
  // WEXITSTATUS has a meaning only for a process that exited by itself. Death by the signal makes
  // WIFEXITED false, so the test must stop here in that case.
  ASSERT_TRUE(WIFEXITED(ws)) << out;
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_NE(out.find("level=WARN msg=\"io_device not usable; IO and IOPS limits disabled\" device=" +
                     (dir / "no-such-device") + " err=\"stat " + (dir / "no-such-device") +
                     ": no such file or directory\""),
            std::string::npos)
      << out;
  // io_device is logged as empty because the configured device was dropped after the warning
  // above.
  EXPECT_NE(out.find("level=INFO msg=\"varnholt-lve started\" version=1.0.3 sample_s=5 report_s=60 io_device=\"\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=INFO msg=\"varnholt-lve stopped\"\n"), std::string::npos) << out;
}

}  // namespace
