/*
 * Runs placer::SystemdMover first against temporary directories standing in for the cgroup and
 * proc trees, with a recorder in place of the command runner, then against a real cgroup v2
 * hierarchy. The state of the scope directory decides which route a test sees. Without it, Move
 * sends one busctl call listing the live pids. With it, Move writes the pids to cgroup.procs and
 * runs no command. Tests therefore set up directories, live pids and the canned reply before
 * calling Move.
 */
#include "placer/systemd_mover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "facility.h"
#include "fake_commands.h"
#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

class MoverTest : public ::testing::Test {
 protected:
  std::string ScopeDir() const { return cg / "user.slice/user-1001.slice/varnholt-lve-1001.scope"; }
  void MakeScope() const { std::filesystem::create_directories(ScopeDir()); }
  // A pid counts as live when a directory of that number exists under the fake proc tree; no real
  // process is needed.
  void Alive(int64_t pid) const { std::filesystem::create_directories(proc / std::to_string(pid)); }
  std::string Procs() const { return testutil::ReadFileOrDie(ScopeDir() + "/cgroup.procs"); }
  placer::SystemdMover Mover() { return placer::SystemdMover(cg.path(), cmd.Fn(), proc.path()); }

  testutil::TempDir cg;
  testutil::TempDir proc;
  testutil::FakeCommands cmd;
};

TEST_F(MoverTest, StartsScopeWithWholeArgumentList) {
  Alive(4242);
  Alive(4243);
  auto m = Mover();
  // Read before Move, so that the deadline, set somewhere between this moment and the later check,
  // can be bounded from both sides.
  auto before = base::Clock::now();
  ASSERT_TRUE(m.Move(base::Context::Background(), 1001, {4242, 4243}));
  ASSERT_EQ(cmd.calls.size(), 1u);
  EXPECT_EQ(cmd.calls[0].name, "busctl");
  // After the signature come the unit name, the mode and "4", the number of properties, each given
  // as name, type and value. The pid array carries its own count, here 2, before its elements. The
  // closing "0" is the empty array of auxiliary units.
  Args want = {"call",
               "--quiet",
               "org.freedesktop.systemd1",
               "/org/freedesktop/systemd1",
               "org.freedesktop.systemd1.Manager",
               "StartTransientUnit",
               "ssa(sv)a(sa(sv))",
               "varnholt-lve-1001.scope",
               "fail",
               "4",
               "Slice",
               "s",
               "user-1001.slice",
               "Description",
               "s",
               "Varnholt LVE: processes of uid 1001 started outside the account slice",
               "Delegate",
               "b",
               "true",
               "PIDs",
               "au",
               "2",
               "4242",
               "4243",
               "0"};
  EXPECT_EQ(cmd.calls[0].args, want);
  EXPECT_EQ(cmd.calls[0].args.size(), 25u);
  // Bound to a 10-second deadline of its own.
  ASSERT_TRUE(cmd.calls[0].deadline.has_value());
  EXPECT_GE(*cmd.calls[0].deadline, before + std::chrono::seconds(10));
  EXPECT_LE(*cmd.calls[0].deadline, base::Clock::now() + std::chrono::seconds(10));
}

TEST_F(MoverTest, ScopeKeepsOnlyLiveProcessesAndCallerDeadline) {
  Alive(11);
  auto m = Mover();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(2));
  ASSERT_TRUE(m.Move(ctx, 1001, {10, 11, 12}));
  ASSERT_EQ(cmd.calls.size(), 1u);
  const Args& a = cmd.calls[0].args;
  // Index 19 is where PIDs starts: seven words up to the signature, the unit name and mode, the
  // property count, and three properties of three words each. Only 11 has a proc directory, so the
  // array count drops to 1.
  EXPECT_EQ(Args(a.begin() + 19, a.end()), (Args{"PIDs", "au", "1", "11", "0"}));
  EXPECT_EQ(cmd.calls[0].deadline, ctx.Deadline()) << "the caller's earlier deadline holds";
}

TEST_F(MoverTest, EveryProcessEndedRunsNothing) {
  auto m = Mover();
  // Neither pid has a proc directory, so no process is left to start a scope with, and that counts
  // as success.
  EXPECT_TRUE(m.Move(base::Context::Background(), 1001, {4242, 4243}));
  EXPECT_TRUE(cmd.calls.empty());
}

TEST_F(MoverTest, ExistingScopeGetsWritesOnly) {
  MakeScope();
  Alive(10);
  auto m = Mover();
  // Pids 11 and 12 have no proc directory, yet 12 ends up in the file: liveness filters only the
  // list given to busctl, not the writes to an existing scope.
  ASSERT_TRUE(m.Move(base::Context::Background(), 1001, {10, 11, 12}));
  EXPECT_TRUE(cmd.calls.empty());
  // One write per pid, each opened with truncation: the last one stays.
  EXPECT_EQ(Procs(), "12");
}

TEST_F(MoverTest, KnownUnitPausesThenWrites) {
  Alive(4242);
  // The reply pairs the command's output with its status. The status is the same as in
  // BusctlFailure, so the output text is what marks the unit as already known.
  cmd.reply = {"Unit varnholt-lve-1001.scope already exists.\n", base::Fail("exit status 1")};
  // The directory must be missing when Move starts, or the busctl route would not be taken at all.
  cmd.during = [this] { MakeScope(); };  // systemd had the unit; its directory shows up
  auto m = Mover();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Move(base::Context::Background(), 1001, {4242}));
  // The lower bound proves the pause before the write; the call count below shows that busctl is
  // not tried again.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(cmd.calls.size(), 1u);
  EXPECT_EQ(Procs(), "4242");
}

TEST_F(MoverTest, KnownUnitWithoutDirectoryIsSuccess) {
  Alive(4242);
  // Both wordings of systemd's UnitExists error.
  for (const char* out : {"Unit varnholt-lve-1001.scope already exists.",
                          "Call failed: Unit varnholt-lve-1001.scope was already loaded or has a fragment file.\n"}) {
    cmd.reply = {out, base::Fail("exit status 1")};
    auto m = Mover();
    // The directory never appears here, so there is nothing to write to, and Move still reports
    // success.
    EXPECT_TRUE(m.Move(base::Context::Background(), 1001, {4242})) << out;
  }
}

TEST_F(MoverTest, BusctlFailure) {
  Alive(4242);
  cmd.reply = {"  Access denied\n", base::Fail("exit status 1")};
  auto m = Mover();
  auto s = m.Move(base::Context::Background(), 1001, {4242});
  ASSERT_FALSE(s);
  // The output's leading spaces and trailing newline are trimmed before it is appended to the
  // status.
  EXPECT_EQ(s.error().message(), "StartTransientUnit varnholt-lve-1001.scope: exit status 1: Access denied");
  EXPECT_FALSE(std::filesystem::exists(ScopeDir()));

  cmd.reply = {"", base::Fail("signal: killed")};
  s = m.Move(base::Context::Background(), 1001, {4242});
  ASSERT_FALSE(s);
  // With empty output the message keeps its final separator, so it ends in a colon and a space.
  EXPECT_EQ(s.error().message(), "StartTransientUnit varnholt-lve-1001.scope: signal: killed: ");
}

TEST_F(MoverTest, WriteFailureReturnedAfterAllAttempts) {
  MakeScope();
  std::string target = proc / "elsewhere";
  // The target exists and is empty, so a write that went through the link would show in the last
  // check.
  testutil::WriteFile(target, "");
  // A link planted in place of cgroup.procs is not followed.
  ASSERT_EQ(::symlink(target.c_str(), (ScopeDir() + "/cgroup.procs").c_str()), 0);
  auto m = Mover();
  auto s = m.Move(base::Context::Background(), 1001, {10, 11});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + ScopeDir() + "/cgroup.procs: too many levels of symbolic links");
  EXPECT_EQ(testutil::ReadFileOrDie(target), "");
}

// The real thing: a scope directory in the cgroup v2 hierarchy and a child
// process moved into it through cgroup.procs.
class RealCgroupTest : public ::testing::Test {
 protected:
  static constexpr const char* kUnified = "/sys/fs/cgroup/unified";

  void SetUp() override {
    LVE_NEEDS(::geteuid() == 0, "needs root");
    // Both skips keep the tests from failing on machines where this mount is absent or not
    // writable.
    if (::access((std::string(kUnified) + "/cgroup.procs").c_str(), W_OK) != 0) GTEST_SKIP() << "no cgroup v2";
    // The test's own pid in the name keeps runs side by side from sharing a directory.
    root_ = std::string(kUnified) + "/lve-mover-test-" + std::to_string(::getpid());
    scope_ = root_ + "/user.slice/user-1001.slice/varnholt-lve-1001.scope";
    for (const std::string& d : Dirs()) {
      if (::mkdir(d.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create cgroups: " << d;
      // Recorded one at a time, so a skip half-way still leaves TearDown a list of exactly what
      // was created.
      made_.push_back(d);
    }
  }
  void TearDown() override {
    // Children are killed and reaped first, because a cgroup that still holds a process cannot be
    // removed.
    for (pid_t c : children_) {
      ::kill(c, SIGKILL);
      ::waitpid(c, nullptr, 0);
    }
    // Reverse order of creation removes each child directory before its parent, as rmdir needs.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  std::vector<std::string> Dirs() const {
    return {root_, root_ + "/user.slice", root_ + "/user.slice/user-1001.slice", scope_};
  }
  pid_t Spawn() {
    pid_t c = ::fork();
    // The child loops in pause and never returns into the test code; TearDown ends it.
    if (c == 0) {
      for (;;) ::pause();
    }
    children_.push_back(c);
    return c;
  }
  static std::string CgroupOf(pid_t pid) { return testutil::ReadFileOrDie("/proc/" + std::to_string(pid) + "/cgroup"); }

  std::string root_, scope_;
  std::vector<std::string> made_;
  std::vector<pid_t> children_;
};

TEST_F(RealCgroupTest, MovesChildAndSkipsEndedProcess) {
  pid_t child = Spawn();
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);

  testutil::FakeCommands cmd;
  placer::SystemdMover m(root_, cmd.Fn());
  // The ended pid has been reaped, so writing it fails. Putting it first shows that the failure
  // neither stops the loop nor becomes the result.
  auto s = m.Move(base::Context::Background(), 1001, {ended, child});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(cmd.calls.empty());
  // The kernel reports the path relative to the mount point, after "0::" for cgroup v2, so the
  // mount prefix is cut off before comparing.
  std::string rel = scope_.substr(std::string(kUnified).size());
  EXPECT_NE(CgroupOf(child).find("0::" + rel + "\n"), std::string::npos) << CgroupOf(child);
}

// systemd removes an empty scope and makes a new one for the next stray: a
// move must reach the new directory, not the kept descriptor of the old.
TEST_F(RealCgroupTest, ScopeMadeAnewIsWrittenAgain) {
  pid_t first = Spawn(), second = Spawn();
  testutil::FakeCommands cmd;
  placer::SystemdMover m(root_, cmd.Fn());
  ASSERT_TRUE(m.Move(base::Context::Background(), 1001, {first}));
  std::string rel = scope_.substr(std::string(kUnified).size());
  ASSERT_NE(CgroupOf(first).find("0::" + rel + "\n"), std::string::npos) << CgroupOf(first);

  // Moving the first child out empties the scope; rmdir below would fail while it was still
  // inside.
  testutil::WriteFile(root_ + "/cgroup.procs", std::to_string(first));
  ASSERT_EQ(::rmdir(scope_.c_str()), 0) << base::ErrnoText(errno);
  ASSERT_EQ(::mkdir(scope_.c_str(), 0755), 0) << base::ErrnoText(errno);

  // The same mover is used again on purpose: a new one would hold no descriptor from the first
  // move.
  auto s = m.Move(base::Context::Background(), 1001, {second});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(cmd.calls.empty());
  EXPECT_NE(CgroupOf(second).find("0::" + rel + "\n"), std::string::npos) << CgroupOf(second);
}

}  // namespace
