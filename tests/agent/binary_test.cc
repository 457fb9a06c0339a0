// The built program as a process: command words, exit statuses, start-up
// failures and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "testutil.h"

namespace {

// LVE_BINARY picks the program under test. Without it the path is relative, so the tests must then
// run in the directory that holds the program.
std::string Binary() {
  const char* b = getenv("LVE_BINARY");
  return b ? b : "./varnholt-lve";
}

// `exit` is -1 when the run failed with something other than an exit status, a value that no case
// here expects.
struct Outcome {
  int exit;
  std::string output;
};

// Runs the program to its end with a 30 second limit, so a command that hangs fails its test
// instead of blocking the suite.
Outcome RunBinary(const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)), Binary(), args);
  int code = 0;
  if (!r.status) {
    const std::string& m = r.status.error().message();
    // The exit status is available only as text in the error. "exit status " is 12 characters
    // long, so "exit status 2" leaves "2" for stoi and gives 2.
    code = m.rfind("exit status ", 0) == 0 ? std::stoi(m.substr(12)) : -1;
  }
  return {code, r.output};
}

// Serves both as the expected text and as a marker in the table below: a case with this output is
// compared by its beginning, not as a whole.
const char kUsage[] = "usage: varnholt-lve run|status|sweep|version [-config path]\n";

TEST(Binary, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    // Empty means the output is not compared, as for the flag cases of `run`; kUsage means it must
    // start with that line; other text must match exactly.
    std::string output;
  } cases[] = {
      {{"version"}, 0, "1.0.3\n"}, {{"-v", "extra"}, 0, "1.0.3\n"}, {{"--version"}, 0, "1.0.3\n"}, {{}, 2, kUsage},
      {{"help"}, 2, kUsage},       {{"run", "-nope"}, 2, ""},       {{"run", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto o = RunBinary(c.args);
    // The case without arguments has no args[0] to print, hence the test for empty.
    EXPECT_EQ(o.exit, c.exit) << (c.args.empty() ? "" : c.args[0]);
    if (c.output == kUsage) {
      // The usage line first, byte for byte; the list of commands after it.
      EXPECT_EQ(o.output.substr(0, c.output.size()), c.output);
      // The newline and indent before the word and the space after it tie the match to a command's
      // own entry in the list, so a mention inside a description does not count.
      for (const char* word : {"run", "status", "top", "sweep", "limits", "faults", "history", "doctor", "version"})
        EXPECT_NE(o.output.find(std::string("\n  ") + word + " "), std::string::npos) << word << "\n" << o.output;
    } else if (!c.output.empty()) {
      EXPECT_EQ(o.output, c.output);
    }
  }
  // The table checks just the exit status for a bad flag; the message and the flag list after it
  // are checked here.
  EXPECT_NE(RunBinary({"run", "-nope"}).output.find("flag provided but not defined: -nope\nUsage of run:\n"),
            std::string::npos);
}

// A failure at start gives exit status 1, where wrong usage gives 2. The output is compared whole,
// so an extra line would fail the test too.
TEST(Binary, StartUpFailures) {
  testutil::TempDir dir;
  auto o = RunBinary({"run", "-config", dir / "missing.json"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.output, "varnholt-lve: open " + (dir / "missing.json") + ": no such file or directory\n");

  // The cgroup root is an existing directory without the cgroup.controllers file that a cgroup v2
  // root has.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://127.0.0.1:1"],"node_token":"t",
    "lve":{"cgroup_root":")" + dir.path() + R"("}})");
  o = RunBinary({"run", "-config", dir / "agent.json"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.output,
            "varnholt-lve: cgroup v2 is not mounted at " + dir.path() + " (AlmaLinux 9 uses cgroup v2 by default)\n");
}

TEST(Binary, StopsCleanlyOnSigterm) {
  testutil::TempDir dir;
  // This file lets an ordinary directory pass for a cgroup v2 root, so start-up gets beyond the
  // check that StartUpFailures runs into.
  testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpu memory io pids\n");
  testutil::WriteFile(dir / "state/.keep", "");
  // No controller is expected to listen on port 1, so the first report fails quickly and logs the
  // line awaited below. The io_device path does not exist, which must cause a warning and not stop
  // the start.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://127.0.0.1:1"],"node_token":"t",
    "io_device":")" + (dir / "no-such-device") +
                                              R"(",
    "lve":{"cgroup_root":")" + (dir / "cgroup") +
                                              R"(","proc_root":")" + (dir / "proc") + R"(",
    "state_dir":")" + (dir / "state") + R"(","disable_placement":true}})");
  testutil::Child child(testutil::InPrivateRun({Binary(), "run", "-config", dir / "agent.json"}));
  // Waits until the daemon is at work before the signal goes out; a SIGTERM during early start-up
  // could kill the process before it handles signals.
  ASSERT_TRUE(child.WaitFor("msg=\"report failed\"", 30)) << child.Output();
  int ws = child.Stop(SIGTERM, 10);
  std::string out = child.Output();
  // WEXITSTATUS has a meaning only after a normal exit; a process killed by the signal fails here.
  ASSERT_TRUE(WIFEXITED(ws)) << out;
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_NE(
      out.find("level=WARN msg=\"io_device not usable; IO and IOPS limits disabled\" device=" +
               (dir / "no-such-device") + " err=\"stat " + (dir / "no-such-device") + ": no such file or directory\""),
      std::string::npos)
      << out;
  // The empty io_device shows that the unusable one was given up. The configuration sets no
  // intervals, so 5 and 60 are the defaults.
  EXPECT_NE(out.find("level=INFO msg=\"varnholt-lve started\" version=1.0.3 sample_s=5 report_s=60 io_device=\"\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=INFO msg=\"varnholt-lve stopped\"\n"), std::string::npos) << out;
}

// Under systemd with standard error on the journal (JOURNAL_STREAM names its
// device and inode) each log line starts with its syslog priority; the
// variable naming another stream, or none, leaves the lines plain.
TEST(Binary, PriorityPrefixOnlyOnTheJournalStream) {
  testutil::TempDir dir;
  // The unknown key produces a warning to look at, and the missing cgroup.controllers then ends
  // the run at once, so each mode is short.
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["https://127.0.0.1:1"],"node_token":"t","typo":1,
    "lve":{"cgroup_root":")" + dir.path() + R"("}})");
  // Standard error is redirected first, so that stat on the log file gives the device and inode of
  // the stream the program will write to. The final exec hands that stream and the environment to
  // the program.
  const std::string script = "exec 2>\"$1\"; stream=$(stat -c %d:%i \"$1\"); other=$(stat -c %d:%i /dev/null)\n"
                             "case $2 in on) export JOURNAL_STREAM=$stream ;; other) export JOURNAL_STREAM=$other ;; "
                             "*) unset JOURNAL_STREAM ;; esac\n"
                             "exec \"$3\" run -config \"$4\"";
  for (std::string mode : {"on", "other", "off"}) {
    const std::string log = dir / ("stderr-" + mode);
    base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)), "/bin/sh",
                     {"-c", script, "sh", log, mode, Binary(), dir / "agent.json"});
    std::string out = testutil::ReadFileOrDie(log);
    const std::string warn = "level=WARN msg=\"unknown key \\\"typo\\\" in " + (dir / "agent.json") + " ignored\"\n";
    size_t at = out.find(warn);
    ASSERT_NE(at, std::string::npos) << mode << "\n" << out;
    size_t line = out.rfind('\n', at);
    // The first five characters of the warning's line. With the priority in front, "<4>time="
    // gives "<4>ti"; 4 is the syslog level for warnings.
    std::string start = out.substr(line == std::string::npos ? 0 : line + 1, 5);
    EXPECT_EQ(start, mode == "on" ? "<4>ti" : "time=") << mode << "\n" << out;
    // The entry's own error line stays as it is.
    EXPECT_NE(out.find("\nvarnholt-lve: cgroup v2 is not mounted at "), std::string::npos) << out;
  }
}

// The next datagram on fd within `seconds`; "" when none came.
std::string ReceiveWithin(const base::Fd& fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  // One recv takes one datagram, so messages are not run together. A timeout returns -1 and ends
  // up as "", as an empty datagram does.
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Under systemd: configuration mistakes named at start, READY only after the
// start-up (start line, first report), then watchdog pings at half the
// watchdog period although samples are 5 s apart.
TEST(Binary, TellsTheServiceManagerAndNamesConfigurationMistakes) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpu memory io pids\n");
  testutil::WriteFile(dir / "agent.json", R"({"controllers":["http://127.0.0.1:1"],"node_token":"t","ca-file":"/x",
    "lve":{"cgroup_root":")" + (dir / "cgroup") +
                                              R"(","proc_root":")" + (dir / "proc") + R"(",
    "state_dir":")" + (dir / "no-state") + R"(","disable_placement":true,"sample_second":1}})");
  const std::string sock = dir / "notify";
  // The socket is bound before the child starts, so the first message has somewhere to go and
  // waits in the queue until it is read.
  base::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testutil::Child child(testutil::InPrivateRun({Binary(), "run", "-config", dir / "agent.json"}),
                        {"NOTIFY_SOCKET=" + sock, "WATCHDOG_USEC=2000000"});
  std::string ready = ReceiveWithin(fd, 30);
  // Taken right after READY arrives: the start line and the failed report must already be in it,
  // which checks the order.
  std::string out = child.Output();
  EXPECT_EQ(ready.rfind("READY=1\nSTATUS=0 account(s), placement off, last report failed: all controllers failed: ", 0),
            0u)
      << ready;
  EXPECT_NE(out.find("msg=\"varnholt-lve started\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"report failed\""), std::string::npos) << out;
  // Watchdog pings at 1 s, the status left out while unchanged.
  EXPECT_EQ(ReceiveWithin(fd, 3), "WATCHDOG=1");
  // A second ping within 3 s rules out pings tied to the samples, which would be 5 s apart.
  EXPECT_EQ(ReceiveWithin(fd, 3), "WATCHDOG=1");
  child.Stop(SIGTERM, 10);
  out = child.Output();
  for (const std::string& want : std::vector<std::string>{
           "level=WARN msg=\"unknown key \\\"ca-file\\\" in " + (dir / "agent.json") + " ignored\" closest=ca_file\n",
           "level=WARN msg=\"unknown key \\\"lve.sample_second\\\" in " + (dir / "agent.json") +
               " ignored\" closest=lve.sample_seconds\n",
           std::string("level=WARN msg=\"controller reached over plain http; the node token and reports travel "
                       "unencrypted\" controller=http://127.0.0.1:1\n"),
           "level=WARN msg=\"state_dir missing; state will not be kept\" state_dir=" + (dir / "no-state") +
               " err=\"no such file or directory\"\n",
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // The first and last match are the same when the text occurs once; the loop above has already
  // made sure that it occurs.
  EXPECT_EQ(out.find("state will not be kept"), out.rfind("state will not be kept")) << "logged once";
  // Plain lines: standard error here is no journal stream.
  EXPECT_EQ(out.find("<4>"), std::string::npos) << out;
}

}  // namespace
