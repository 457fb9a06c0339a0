/*
 * Drives Runner against a state directory in a temporary tree, with a fake in place of systemd-run
 * and systemctl that records calls and gives prepared answers. Start checks a task, fills a
 * directory named after its ID and has systemd run the script there; the shell around the script
 * leaves its exit code in "exit". Status works from the files in that directory and asks systemd
 * when they do not settle the matter. Tests therefore write these files by hand to put a task into
 * a given state. One test runs the lock step of the real script in bash.
 */
#include "tasks/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "facility.h"
#include "fake_commands.h"
#include "tasks/script.h"
#include "testutil.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The example of the docs: install nginx with PHP 8.2 and 8.3 while apache
// serves sites.
records::Task example() {
  records::Task t;
  t.ID = "0123abcd";
  t.Type = "webserver.install";
  t.Payload.Server = "nginx";
  t.Payload.PHP = std::vector<std::string>{"8.2", "8.3"};
  t.Payload.Current = "apache";
  return t;
}

// lstat describes a link itself and not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The error code makes a missing directory read as an empty set, which the tests use to show that
// nothing was created.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Checks the time a command had left when it was called: a deadline must be set, and at most 5
// seconds of it used up. For a limit of 30s the range is above 25s and up to 30s.
bool isWithin(std::optional<base::Clock::duration> left, base::Clock::duration limit) {
  return left && *left <= limit && *left > limit - 5s;
}

// The order of the members matters: base is built from tmp, and runner from base and exec. gtest
// makes a new fixture for each test, so no state directory or recorded call carries over.
struct RunnerTest : ::testing::Test {
  testutil::TempDir tmp;
  std::string base = tmp / "state/tasks";  // parents are created too
  testutil::FakeCommands exec;
  Runner runner{base, exec.Fn()};
  base::Context ctx = base::Context::Background();

  std::string at(const std::string& rel) const { return base + "/" + rel; }
};

TEST_F(RunnerTest, StartsTheExampleTaskAsATransientService) {
  ASSERT_TRUE(runner.Start(ctx, example()).has_value());
  const std::string dir = at("0123abcd");
  ASSERT_EQ(exec.calls.size(), 1u);
  EXPECT_EQ(exec.calls[0].name, "systemd-run");
  // The whole command line is compared, as systemd-run reads options up to /bin/bash and leaves
  // the rest to the shell. The last element is one shell line: the script with each argument
  // quoted, then an echo that stores its exit code where Status looks for it. The two PHP versions
  // travel as one quoted argument.
  const std::vector<std::string> want = {
      "--unit",
      "varnholt-task-0123abcd",
      "--collect",
      "--quiet",
      "--description",
      "Varnholt: install nginx",
      "--property",
      "EnvironmentFile=" + dir + "/env",
      "--property",
      "StandardOutput=append:" + dir + "/output.log",
      "--property",
      "StandardError=append:" + dir + "/output.log",
      "--property",
      "TimeoutStartSec=infinity",
      "--setenv",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "--setenv",
      "HOME=/root",
      "/bin/bash",
      "-c",
      "'" + dir +
          "/install-webserver.sh' '--action' 'install' '--server' 'nginx' '--php' '8.2 8.3' "
          "'--current' 'apache'; echo $? > '" +
          dir + "/exit'",
  };
  EXPECT_EQ(exec.calls[0].args, want);
  EXPECT_TRUE(isWithin(exec.calls[0].left, 30s));

  // There is no output.log or exit yet: systemd and the shell would create them, and the fake runs
  // neither.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"install-webserver.sh", "env"}));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(base), 0700u);
  EXPECT_EQ(modeOf(tmp / "state"), 0700u);
  EXPECT_EQ(modeOf(dir + "/install-webserver.sh"), 0700u);
  EXPECT_EQ(testutil::ReadFileOrDie(dir + "/install-webserver.sh"), std::string(kInstallScript));
  EXPECT_EQ(modeOf(dir + "/env"), 0600u);
  // The line is written even without a serial, with an empty value.
  EXPECT_EQ(testutil::ReadFileOrDie(dir + "/env"), "LSWS_SERIAL=\n");
  EXPECT_TRUE(runner.Known("0123abcd"));
}

TEST_F(RunnerTest, OptionalArgumentsAndSerial) {
  records::Task t;
  // An ID of 20 characters: the directory carries it in full, the unit name just its first 12.
  t.ID = "0123456789abcdef0123";
  t.Type = "webserver.update";
  t.Payload.Server = "litespeed";
  t.Payload.Serial = "ABCD-ef/+=_1";
  t.Payload.ReplaceOLS = true;
  ASSERT_TRUE(runner.Start(ctx, t).has_value());
  const std::string dir = at(t.ID);
  ASSERT_EQ(exec.calls.size(), 1u);
  const auto& args = exec.calls[0].args;
  // Six elements for the name and flags, eight for the properties, four for the environment, then
  // bash, -c and the shell line at index 20.
  ASSERT_EQ(args.size(), 21u);
  EXPECT_EQ(args[1], "varnholt-task-0123456789ab");
  EXPECT_EQ(args[5], "Varnholt: update litespeed");
  // PHP and Current are unset, so their options are missing altogether instead of being passed
  // empty. The serial appears in the env file and not here.
  EXPECT_EQ(args[20], "'" + dir +
                          "/install-webserver.sh' '--action' 'update' '--server' 'litespeed' "
                          "'--replace-ols'; echo $? > '" +
                          dir + "/exit'");
  EXPECT_EQ(testutil::ReadFileOrDie(dir + "/env"), "LSWS_SERIAL=ABCD-ef/+=_1\n");
}

TEST_F(RunnerTest, ASecondStartRunsNothing) {
  ASSERT_TRUE(runner.Start(ctx, example()).has_value());
  // Removed so that a second Start that wrote the directory anew would be noticed by the script
  // coming back.
  fs::remove(at("0123abcd/install-webserver.sh"));
  ASSERT_TRUE(runner.Start(ctx, example()).has_value());
  // The second Start reports success all the same, so a repeated request for a known task does no
  // harm.
  EXPECT_EQ(exec.calls.size(), 1u);
  EXPECT_FALSE(fs::exists(at("0123abcd/install-webserver.sh")));
}

TEST_F(RunnerTest, RefusalIsRecordedWithoutScript) {
  records::Task t = example();
  t.Type = "webserver.restart";
  auto st = runner.Start(ctx, t);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown task type \"webserver.restart\"");
  EXPECT_TRUE(exec.calls.empty());
  // The check comes before the script and env are written, so the reason is the only file.
  EXPECT_EQ(entries(at("0123abcd")), std::set<std::string>{"error"});
  EXPECT_EQ(testutil::ReadFileOrDie(at("0123abcd/error")), "unknown task type \"webserver.restart\"\n");
  EXPECT_EQ(modeOf(at("0123abcd/error")), 0600u);
  EXPECT_EQ(modeOf(at("0123abcd")), 0700u);

  EXPECT_TRUE(runner.Known("0123abcd"));
  EXPECT_EQ(runner.Status(ctx, "0123abcd"),
            (records::Status{"0123abcd", "failed", "", "unknown task type \"webserver.restart\""}));
  // Once refused, the ID stays refused: a corrected task needs a new ID.
  ASSERT_TRUE(runner.Start(ctx, example()).has_value());
  // Start returns success here because the directory exists already, not because the task was
  // accepted.
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunnerTest, BadIDWritesNothing) {
  records::Task t = example();
  // Upper-case letters are outside the ID pattern. Without a usable ID there is no directory to
  // record the refusal in, so not even the base directory is made.
  t.ID = "0123ABCD";
  auto st = runner.Start(ctx, t);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "bad task id");
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunnerTest, SystemdRunFailureIsRecorded) {
  // The fake answers with an output and a failed status. The expected message joins both, with the
  // leading blanks and the final line break of the output trimmed.
  exec.reply = {"  Failed to start transient service unit: Unit varnholt-task-0123abcd.service already exists.\n",
                base::Fail("exit status 1")};
  auto st = runner.Start(ctx, example());
  const std::string want = "could not start task: exit status 1: Failed to start transient service unit: Unit "
                           "varnholt-task-0123abcd.service already exists.";
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), want);
  // The files written before the call stay beside the new error file.
  EXPECT_EQ(entries(at("0123abcd")), (std::set<std::string>{"install-webserver.sh", "env", "error"}));
  EXPECT_EQ(testutil::ReadFileOrDie(at("0123abcd/error")), want + "\n");
  // Cleared so that the last check covers Status alone: with an error file it answers without
  // asking systemd.
  exec.calls.clear();
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), (records::Status{"0123abcd", "failed", "", want}));
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunnerTest, StatusOfEveryState) {
  const std::string kFatal = "[10:00:02] ERROR: dnf upgrade failed\n";
  // Holds an earlier ERROR line and an ordinary line after the fatal one, so the expected message
  // shows that the last ERROR line is taken and what follows it is passed over.
  const std::string kLog =
      "[10:00:00] ==> Update nginx\n[10:00:01] ERROR: an earlier one\n" + kFatal + "[10:00:03] ==> after\n";
  const std::string kVanished = "the task stopped unexpectedly (server reboot or killed); run it again";
  // An empty optional means that the file is not written at all, which differs from a file with
  // empty text.
  struct Case {
    const char* name;
    std::optional<std::string> exitText, errorText, log;
    std::string isActive;  // output of systemctl is-active
    records::Status want;  // ID filled in below
    bool asksSystemd;
    bool envKept;
  };
  // Together the rows give the order of evidence. A number in "exit" decides, with blanks around
  // it allowed, and removes env. Failing that, an error file decides. Otherwise systemd is asked:
  // active, activating and reloading count as running, and the other answers listed mean that the
  // task vanished. An "exit" without a number counts as no exit at all.
  const std::vector<Case> cases = {
      {"exit 0",
       "0\n",
       {},
       "[10:00:00] ==> Done.\n",
       "",
       {"", "succeeded", "[10:00:00] ==> Done.\n", ""},
       false,
       false},
      // The shell truncates "exit" before it writes: the task is still ending.
      {"exit empty", "", {}, {}, "active\n", {"", "running", "", ""}, true, true},
      {"exit not a number", "x\n", {}, {}, "active\n", {"", "running", "", ""}, true, true},
      {"exit empty, service gone", "", {}, {}, "inactive\n", {"", "failed", "", kVanished}, true, true},
      {"exit 3 with fatal line", " 3\n", {}, kLog, "", {"", "failed", kLog, "dnf upgrade failed"}, false, false},
      {"exit 3 without fatal line",
       "3\n",
       {},
       "[10:00:00] ==> x\n",
       "",
       {"", "failed", "[10:00:00] ==> x\n", "the task exited with code 3"},
       false,
       false},
      {"exit wins over error", "0\n", "refused\n", {}, "", {"", "succeeded", "", ""}, false, false},
      {"error file",
       {},
       "  could not start task: x: y \n",
       {},
       "",
       {"", "failed", "", "could not start task: x: y"},
       false,
       true},
      {"active", {}, {}, "[10:00:00] ==> x\n", "active\n", {"", "running", "[10:00:00] ==> x\n", ""}, true, true},
      {"activating", {}, {}, {}, "activating\n", {"", "running", "", ""}, true, true},
      {"reloading", {}, {}, {}, "reloading", {"", "running", "", ""}, true, true},
      {"inactive", {}, {}, {}, "inactive\n", {"", "failed", "", kVanished}, true, true},
      {"failed", {}, {}, {}, "failed\n", {"", "failed", "", kVanished}, true, true},
      {"unknown unit", {}, {}, {}, "unknown\n", {"", "failed", "", kVanished}, true, true},
      {"no output", {}, {}, {}, "", {"", "failed", "", kVanished}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The IDs stay distinct past nine: 1 gives 00000001 and 10 gives 000000010. They are shorter
    // than 12 characters, so the unit name below holds the ID in full.
    std::string id = "0000000" + std::to_string(n++);
    std::string dir = at(id);
    testutil::WriteFile(dir + "/env", "LSWS_SERIAL=\n");
    if (c.exitText) testutil::WriteFile(dir + "/exit", *c.exitText);
    if (c.errorText) testutil::WriteFile(dir + "/error", *c.errorText);
    if (c.log) testutil::WriteFile(dir + "/output.log", *c.log);
    exec.calls.clear();
    // The status is a failure in each row, even for "active", so what systemctl printed must
    // decide and not its exit code.
    exec.reply = {c.isActive, base::Fail("exit status 3")};
    records::Status want = c.want;
    want.ID = id;
    EXPECT_EQ(runner.Status(ctx, id), want) << c.name;
    EXPECT_EQ(fs::exists(dir + "/env"), c.envKept) << c.name;
    // Rows settled by the files must not cost a call to systemctl.
    if (!c.asksSystemd) {
      EXPECT_TRUE(exec.calls.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(exec.calls.size(), 1u) << c.name;
    EXPECT_EQ(exec.calls[0].name, "systemctl");
    EXPECT_EQ(exec.calls[0].args, (std::vector<std::string>{"is-active", "varnholt-task-" + id + ".service"}));
    EXPECT_TRUE(isWithin(exec.calls[0].left, 10s)) << c.name;
  }

  // With no directory for the ID, the answer comes without asking systemd.
  exec.calls.clear();
  EXPECT_EQ(runner.Status(ctx, "0123abcd"),
            (records::Status{"0123abcd", "failed", "", "task is unknown on this node"}));
  EXPECT_FALSE(runner.Known("0123abcd"));
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunnerTest, TaskEndingDuringTheQueryIsNotReportedVanished) {
  testutil::WriteFile(at("0123abcd/env"), "LSWS_SERIAL=\n");
  // The script ends while systemd is asked: its shell writes "exit" and the
  // service is gone by the time the answer comes.
  exec.during = [&] {
    testutil::WriteFile(at("0123abcd/output.log"), "[10:00:00] ==> Done.\n");
    testutil::WriteFile(at("0123abcd/exit"), "0\n");
  };
  exec.reply = {"inactive\n", base::Fail("exit status 3")};
  // Needs a second look at "exit" after the answer, and the log must be read no earlier than that,
  // or it would be missing here.
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), (records::Status{"0123abcd", "succeeded", "[10:00:00] ==> Done.\n", ""}));
  // The cleanup of an ended task also happens when its end is noticed on the second look.
  EXPECT_FALSE(fs::exists(at("0123abcd/env")));
}

TEST_F(RunnerTest, ExitWrittenAfterAnEmptyExitIsRead) {
  testutil::WriteFile(at("0123abcd/env"), "LSWS_SERIAL=\n");
  testutil::WriteFile(at("0123abcd/exit"), "");
  // The file exists from the start but is empty, as when the shell has opened it and not yet
  // written. The number that arrives during the query must win over "inactive".
  exec.during = [&] { testutil::WriteFile(at("0123abcd/exit"), "4\n"); };
  exec.reply = {"inactive\n", base::Fail("exit status 3")};
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), (records::Status{"0123abcd", "failed", "", "the task exited with code 4"}));
}

TEST_F(RunnerTest, TheTasksSecretsAreRedactedAndGoneOnceItEnds) {
  const std::string kSerial = "ABCD-1234+xyz=", kPassword = "Zq81PassWord0x", kOther = "installerOwn16ch";
  const std::string dir = at("0123abcd");
  testutil::WriteFile(dir + "/env", "LSWS_SERIAL=" + kSerial + "\n");
  // Secrets come from two places: the serial from env and the lines of this file, one secret to a
  // line.
  testutil::WriteFile(dir + "/secrets", kPassword + "\n" + kOther + "\n");
  const std::string log = "[10:00:00] ==> Install litespeed\nYour WebAdmin password is " + kOther + "\nserial " +
                          kSerial + " admin " + kPassword + "\n";
  const std::string clean =
      "[10:00:00] ==> Install litespeed\nYour WebAdmin password is [redacted]\nserial [redacted] admin [redacted]\n";
  testutil::WriteFile(dir + "/output.log", log);
  exec.reply = {"active\n", base::Fail("exit status 3")};
  // Running: the report is clean, the files stay as they are.
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), (records::Status{"0123abcd", "running", clean, ""}));
  // While the task runs, its script may still append to the log, so redaction is applied to the
  // report and not to the file.
  EXPECT_EQ(testutil::ReadFileOrDie(dir + "/output.log"), log);

  // Ended with a fatal message that names a secret.
  const std::string fatal = "[10:00:09] ERROR: bad serial " + kSerial + " for " + kPassword + "\n";
  testutil::WriteFile(dir + "/output.log", log + fatal);
  testutil::WriteFile(dir + "/exit", "1\n");
  const std::string cleanFatal = "[10:00:09] ERROR: bad serial [redacted] for [redacted]\n";
  // Both the log and the message taken from it must be redacted.
  const records::Status want{"0123abcd", "failed", clean + cleanFatal, "bad serial [redacted] for [redacted]"};
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), want);
  // The log on disk is rewritten without them, and the files that named them
  // are gone, so that later reports stay clean too.
  EXPECT_EQ(testutil::ReadFileOrDie(dir + "/output.log"), clean + cleanFatal);
  // The test wrote the log without setting a mode, so 0600 comes from the rewrite.
  EXPECT_EQ(modeOf(dir + "/output.log"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/env"));
  EXPECT_FALSE(fs::exists(dir + "/secrets"));
  // By now env and secrets are gone and nothing is left to redact with. The same answer shows that
  // the cleaned log is what was kept on disk.
  EXPECT_EQ(runner.Status(ctx, "0123abcd"), want);
}

TEST_F(RunnerTest, RefusalTextIsRedactedToo) {
  // The error file quotes the serial, and env is where Status can learn what to blank out.
  testutil::WriteFile(at("0123abcd/env"), "LSWS_SERIAL=ABCD-1234\n");
  testutil::WriteFile(at("0123abcd/error"), "could not start task: exit status 1: ABCD-1234\n");
  EXPECT_EQ(runner.Status(ctx, "0123abcd").Error, "could not start task: exit status 1: [redacted]");
}

// Two tasks overlap: the script that the runner wrote into the second
// task's directory waits for the lock beside the task directories, which
// the first holds, and gives up after its bound; once free it takes it.
TEST_F(RunnerTest, TheStartedScriptWaitsForTheTaskBeforeIt) {
  LVE_NEEDS(::access("/usr/bin/flock", X_OK) == 0, "needs flock");
  // Start puts the real script in place; the fake keeps it from being run by systemd.
  ASSERT_TRUE(runner.Start(ctx, example()));
  // Plays the part of the earlier task. Close-on-exec keeps the bash started below from holding a
  // copy of the descriptor and with it the lock.
  base::Fd held(::open(at("install-webserver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The script as its service runs it, up to and including its lock.
  auto lockStep = [&] {
    // Bash takes "_" as $0 and the path as $1. The script is sourced for its functions, then
    // take_node_lock is called by itself with a bound of one second. "locked" is printed if that
    // function returns and not if it ends the shell.
    return base::RunCommand(ctx, "bash",
                            {"-c", "VARNHOLT_LOCK_WAIT=1; source \"$1\"; take_node_lock; echo locked", "_",
                             at("0123abcd/install-webserver.sh")});
  };
  base::CommandResult waited = lockStep();
  EXPECT_FALSE(waited.status);
  EXPECT_NE(waited.output.find("another web-server task is running on this node; waiting for it (at most 1 seconds)"),
            std::string::npos)
      << waited.output;
  // The last message is written in the form that lastError looks for, so Status would show it as
  // the task's error.
  EXPECT_EQ(lastError(waited.output),
            "another web-server task kept running on this node for 1 seconds; nothing was changed, run this task again "
            "later");
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  base::CommandResult took = lockStep();
  EXPECT_TRUE(took.status) << took.output;
  // Nothing but the marker: with the lock free, no notice about waiting is printed.
  EXPECT_EQ(took.output, "locked\n");
}

TEST_F(RunnerTest, StatusLogIsTheTail) {
  std::string log;
  for (int i = 0; log.size() < 20000; i++) log += "[10:00:00] ==> line " + std::to_string(i) + " of the installer\n";
  // Cuts the log to an exact length, whatever the length of its last line.
  log.resize(20000);  // the script may be in the middle of a line
  testutil::WriteFile(at("0123abcd/output.log"), log);
  testutil::WriteFile(at("0123abcd/exit"), "0\n");
  // The last 12288 bytes begin at offset 20000 - 12288 = 7712, which falls inside a line; the rest
  // of that line is dropped next.
  std::string cut = log.substr(20000 - 12288);
  std::string want = cut.substr(cut.find('\n') + 1);
  EXPECT_EQ(runner.Status(ctx, "0123abcd").Log, want);
  EXPECT_EQ(tail(at("0123abcd/output.log"), 12288), want);
  EXPECT_LT(want.size(), 12288u);
  // Each line begins with a bracket, so this shows that the report starts at a line and not in the
  // middle of one.
  EXPECT_EQ(want.front(), '[');
}

TEST(Tail, Boundaries) {
  testutil::TempDir tmp;
  const std::string p = tmp / "log";
  EXPECT_EQ(tail(p, 10), "");  // cannot be opened
  testutil::WriteFile(p, "");
  EXPECT_EQ(tail(p, 10), "");
  // Three letters, a line break and six letters make 10 bytes, so nothing is cut and the first
  // line stays.
  testutil::WriteFile(p, "abc\ndefghi");  // exactly the limit: whole
  EXPECT_EQ(tail(p, 10), "abc\ndefghi");
  // Of these 11 bytes the last 10 are "abc", a line break and "defghi". The "abc" is the rest of a
  // cut line and is dropped.
  testutil::WriteFile(p, "xabc\ndefghi");  // one byte over: starts after the first line break
  EXPECT_EQ(tail(p, 10), "defghi");
  testutil::WriteFile(p, "x0123456789");  // cut, but no line break to start at
  // Dropping up to a line break would leave nothing to show here, so the cut text is returned as
  // it is.
  EXPECT_EQ(tail(p, 10), "0123456789");
  testutil::WriteFile(p, "xabcdefghi\n");  // the only line break is the last byte
  // The partial line is dropped together with its break, and no text follows it.
  EXPECT_EQ(tail(p, 10), "");
}

TEST(LastError, LastFatalLine) {
  EXPECT_EQ(lastError(""), "");
  EXPECT_EQ(lastError("[10:00:00] ==> fine\n"), "");
  // The last match wins, blanks around the message are trimmed, and a later line without the
  // marker changes nothing.
  EXPECT_EQ(lastError("[10:00:00] ERROR: one\n[10:00:01] ERROR:  two  \n[10:00:02] ==> x\n"), "two");
  // The message starts after the first marker in the line, so a second one stays part of the text.
  EXPECT_EQ(lastError("[10:00:00] ERROR: a ERROR: b"), "a ERROR: b");
  EXPECT_EQ(lastError("ERROR: first line\n\n"), "first line");
  // The marker includes the space after the colon.
  EXPECT_EQ(lastError("ERROR:no space\n"), "");
}

TEST(Naming, UnitAndQuoting) {
  EXPECT_EQ(Unit("0123456789abcdef0123"), "varnholt-task-0123456789ab");
  EXPECT_EQ(Unit("0123abcd"), "varnholt-task-0123abcd");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again.
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shQuote(""), "''");
  // An empty argument is kept as '' so that the ones after it do not move up, and $(id) stays
  // plain text for the shell.
  EXPECT_EQ(shJoin({"8.1 8.3", "", "$(id)"}), "'8.1 8.3' '' '$(id)'");
  EXPECT_EQ(shJoin({}), "");
}

// IDs that could name a path outside the base directory are never looked up:
// the directory below exists and holds a finished task, yet stays unknown.
TEST_F(RunnerTest, IDsOutsideThePatternAreUnknown) {
  // Taken from the base directory, ../escaped leads to exactly this directory, so a lookup by path
  // alone would find a finished task.
  testutil::WriteFile(tmp / "state/escaped/exit", "0\n");
  testutil::WriteFile(at("0123abcd/exit"), "0\n");
  // Most of these lead to a real directory if joined to the base. The last one is a valid ID but
  // for its line break, which a loose match at the end of the text would let through.
  for (const std::string id : {"../escaped", "0123abcd/..", "0123abcd/", "..", "0123abcd\n"}) {
    EXPECT_FALSE(runner.Known(id)) << id;
    EXPECT_EQ(runner.Status(ctx, id), (records::Status{id, "failed", "", "task is unknown on this node"})) << id;
  }
  EXPECT_TRUE(exec.calls.empty());
}

// Fields that would break out of a path, the command line or the env file are
// refused before anything is written or run.
TEST_F(RunnerTest, HostileFieldsAreRefusedBeforeAnyWrite) {
  struct Case {
    // Applied to a fresh example task, so each row spoils a single field of an otherwise valid
    // one.
    std::function<void(records::Task&)> change;
    bool recorded;  // a valid ID gets its refusal recorded, nothing else
  };
  // Two rows give an explicit length, 11 and 9, because the text holds a NUL that would otherwise
  // end it. Cut at the NUL, "0123abcd" would pass as a valid ID, so the whole string has to be
  // checked.
  const std::vector<Case> cases = {
      {[](records::Task& t) { t.ID = "../../../etc"; }, false},
      {[](records::Task& t) { t.ID = "0123abcd/../x"; }, false},
      {[](records::Task& t) { t.ID = std::string("0123abcd\0/x", 11); }, false},
      {[](records::Task& t) { t.ID = "0123abcd\n"; }, false},
      {[](records::Task& t) { t.Type = "--help"; }, true},
      {[](records::Task& t) { t.Payload.Server = "nginx; reboot"; }, true},
      {[](records::Task& t) { t.Payload.Server = "--help"; }, true},
      {[](records::Task& t) { t.Payload.Server = "../nginx"; }, true},
      {[](records::Task& t) { t.Payload.Current = "$(reboot)"; }, true},
      {[](records::Task& t) { t.Payload.Current = "-x"; }, true},
      {[](records::Task& t) {
         t.Payload.PHP = {{"8.3", "`reboot`"}};
       },
       true},
      {[](records::Task& t) { t.Payload.PHP = {{"8.3'; reboot; '"}}; }, true},
      {[](records::Task& t) { t.Payload.PHP = {{"-8.3"}}; }, true},
      {[](records::Task& t) { t.Payload.Serial = "abcd\nPATH=/tmp"; }, true},
      {[](records::Task& t) { t.Payload.Serial = std::string("abcd\0efgh", 9); }, true},
      {[](records::Task& t) { t.Payload.Serial = "abcd$(reboot)"; }, true},
      {[](records::Task& t) { t.Payload.Serial = "../../etc/shadow"; }, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    // A directory, fake and runner for each row: the recorded rows share one ID, and what one of
    // them leaves behind would spoil the checks of the next.
    testutil::TempDir dir;
    testutil::FakeCommands fake;
    Runner r(dir / "tasks", fake.Fn());
    records::Task t = example();
    cases[i].change(t);
    EXPECT_FALSE(r.Start(ctx, t).has_value()) << i;
    EXPECT_TRUE(fake.calls.empty()) << i;
    if (cases[i].recorded) {
      // A valid ID gets one directory holding just the reason, with no script and no env file.
      EXPECT_EQ(entries(dir / "tasks"), std::set<std::string>{"0123abcd"}) << i;
      EXPECT_EQ(entries(dir / "tasks/0123abcd"), std::set<std::string>{"error"}) << i;
    } else {
      // With a bad ID not even the "tasks" directory is created.
      EXPECT_EQ(entries(dir.path()), std::set<std::string>{}) << i;
    }
  }
}

TEST_F(RunnerTest, LinkAtTheTaskDirectoryIsNotFollowed) {
  const std::string victim = tmp / "victim";
  // Makes the target look like a finished task, so following the link would give a success instead
  // of "unknown".
  testutil::WriteFile(victim + "/exit", "0\n");
  testutil::WriteFile(victim + "/env", "keep\n");
  fs::create_directories(base);
  fs::create_directory_symlink(victim, at("0123abcd"));

  EXPECT_FALSE(runner.Known("0123abcd"));
  EXPECT_EQ(runner.Status(ctx, "0123abcd").Error, "task is unknown on this node");
  auto st = runner.Start(ctx, example());
  ASSERT_FALSE(st.has_value());
  // The link makes mkdir fail. Unlike a real task directory, it must not be taken for an earlier
  // start and answered with success.
  EXPECT_EQ(st.error().message(), "mkdir " + at("0123abcd") + ": file exists");
  records::Task refused = example();
  // A refusal takes another route, the one that writes an error file, which must not end up behind
  // the link either.
  refused.Type = "webserver.restart";
  EXPECT_FALSE(runner.Start(ctx, refused).has_value());

  // Neither an error file nor a script was added, and env is still there although "exit" says that
  // the task ended.
  EXPECT_EQ(entries(victim), (std::set<std::string>{"exit", "env"}));
  EXPECT_EQ(testutil::ReadFileOrDie(victim + "/env"), "keep\n");
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunnerTest, LinkAtTheErrorFileIsReplacedNotFollowed) {
  const std::string victim = tmp / "victim";
  testutil::WriteFile(victim, "keep\n");
  fs::create_directories(at("0123abcd"));
  fs::create_symlink(victim, at("0123abcd/error"));
  // The temporary name is planted as well, since a write through either link would change the
  // victim.
  fs::create_symlink(victim, at("0123abcd/error.tmp"));
  records::Task t = example();
  t.Payload.Server = "iis";
  // The directory exists already, yet the task is still checked and refused instead of being
  // passed over as started.
  EXPECT_FALSE(runner.Start(ctx, t).has_value());
  EXPECT_EQ(testutil::ReadFileOrDie(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(at("0123abcd/error")));
  EXPECT_EQ(testutil::ReadFileOrDie(at("0123abcd/error")), "unknown web server \"iis\"\n");
  // error.tmp is gone too, as a rename over "error" leaves it: a rename replaces a link instead of
  // following it.
  EXPECT_EQ(entries(at("0123abcd")), std::set<std::string>{"error"});
}

// Only a directory that we own is a task directory.
TEST_F(RunnerTest, ForeignDirectoryIsNotATask) {
  LVE_NEEDS(::geteuid() == 0, "needs root to give a directory away");
  testutil::WriteFile(at("0123abcd/exit"), "0\n");
  // The directory goes to another owner while its content stays that of a finished task, so
  // ownership alone makes the difference.
  ASSERT_EQ(::chown(at("0123abcd").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(runner.Known("0123abcd"));
  EXPECT_EQ(runner.Status(ctx, "0123abcd").Error, "task is unknown on this node");
  // An error and not the quiet success of a second start, since the directory does not count as a
  // task that is already there.
  EXPECT_FALSE(runner.Start(ctx, example()).has_value());
  EXPECT_TRUE(exec.calls.empty());
}

}  // namespace
}  // namespace tasks
