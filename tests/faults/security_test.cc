// Security properties seen from the outside of a running daemon: the node
// token goes nowhere but the Authorization header, every file and directory
// gets its mode whatever the umask, and links planted on the write paths do
// not redirect a write.
//
// Covered elsewhere, not repeated here: TLS refused for an untrusted CA, a
// wrong host name and TLS 1.1 (tests/report/client_test.cc); hostile task
// fields refused before anything is written or run, and links at a task
// directory or its error file (tests/tasks/runner_test.cc); the atomic
// write's own link refusal (tests/base/files_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../placer/fake_proc.h"
#include "fault_node.h"
#include "placer/systemd_mover.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

std::string UniqueToken() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "tok-%08x%08x%08x", rd(), rd(), rd());
  return buf;
}

// Every regular file below dir, by path, with its content.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().string()] = testutil::ReadFileOrDie(e.path().string());
  return out;
}

const char kTaskAnswer[] =
    R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50,"memory_mb":512}}],)"
    R"("tasks":[{"id":"0123abcd","type":"webserver.update","payload":{"server":"litespeed","serial":"ABCD-1234"}},)"
    R"({"id":"4567cdef","type":"webserver.install","payload":{"server":"iis"}}]})";

TEST(Token, NeverLeavesTheAuthorizationHeader) {
  const std::string token = UniqueToken();
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "desired.json", kTaskAnswer);
  auto good =
      std::make_unique<devtest::DevController>(std::vector<std::string>{"--desired", tmp / "desired.json"}, Certs());
  devtest::DevController refusing({"--status", "401", "--body", "unauthorized"}, Certs());
  ASSERT_TRUE(good->ok() && refusing.ok());

  TaskRecorder systemctl, busctl;  // record what each command would inherit
  testutil::TempDir scopeRoot;
  placer::SystemdMover mover(scopeRoot.path(), busctl.Fn());
  NodeOptions o;
  o.token = token;
  o.systemctl = systemctl.Fn();
  o.mover = &mover;
  Node node({good->Base(), refusing.Base()}, o);
  fakeproc::Tree(node.host.procRoot(), fakeproc::Slurp(testutil::Fixture("placer/status")))
      .Add(::getppid(), 1001, 1001, "/system.slice/sshd.service");

  // A report that starts tasks and applies limits, a tick that sweeps, a
  // report that asks for the tasks' states, then a failing report and a tick
  // that writes its error.
  node.daemon->Report(node.ctx, samplertest::At(5));
  node.daemon->Tick(node.ctx, samplertest::At(6));
  node.daemon->Report(node.ctx, samplertest::At(10));
  // The token did travel, so the search below can find something.
  ASSERT_EQ(good->Record(1)["headers"]["Authorization"], "Bearer " + token);
  good.reset();  // its port closes: the next report fails over to the refusing one
  node.daemon->Report(node.ctx, samplertest::At(15));
  node.daemon->Tick(node.ctx, samplertest::At(16));
  ASSERT_EQ(refusing.Record(1)["headers"]["Authorization"], "Bearer " + token);
  ASSERT_EQ(node.lines.With("msg=\"report failed\"").size(), 1u);

  std::vector<std::pair<std::string, std::string>> produced;  // where, what
  for (const auto& l : node.lines.All()) produced.emplace_back("log", l);
  for (const auto& [path, content] : FilesBelow(node.dir.path())) produced.emplace_back(path, content);
  size_t children = 0;
  for (auto* r : {&node.taskCalls.calls, &systemctl.calls, &busctl.calls}) {
    for (const Call& c : *r) {
      children++;
      for (const auto& a : c.argv) produced.emplace_back("argv of " + c.argv[0], a);
      for (const auto& e : c.env) produced.emplace_back("env of " + c.argv[0], e);
    }
  }
  for (const auto& [where, what] : produced) EXPECT_EQ(what.find(token), std::string::npos) << where << ": " << what;

  // What was searched: the state, the status file with the error, the
  // task's files, and systemd-run, is-active, set-property and busctl.
  EXPECT_TRUE(fs::exists(node.StatePath()));
  EXPECT_NE(testutil::ReadFileOrDie(node.StatusPath()).find("HTTP 401: unauthorized"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(node.dir / "state/tasks/0123abcd/env"), "LSWS_SERIAL=ABCD-1234\n");
  ASSERT_EQ(node.taskCalls.calls.size(), 3u);  // a start, then a state query per report
  EXPECT_EQ(node.taskCalls.calls[0].argv[0], "systemd-run");
  EXPECT_EQ(node.taskCalls.calls[1].argv[1], "is-active");
  EXPECT_EQ(systemctl.calls.size(), 1u);
  EXPECT_EQ(busctl.calls.size(), 2u);  // each tick sweeps the stray again
  EXPECT_EQ(children, 6u);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Modes come from the code, not from a lax umask, nor from a leftover
// temporary file.
TEST(Modes, EveryFileAndDirectoryHasItsMode) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "desired.json", kTaskAnswer);
  devtest::DevController controller({"--desired", tmp / "desired.json"}, Certs());
  ASSERT_TRUE(controller.ok());
  Node node({controller.Base()});
  const mode_t oldMask = ::umask(0);
  node.daemon->Report(node.ctx, samplertest::At(5));
  node.daemon->Tick(node.ctx, samplertest::At(6));
  ::umask(oldMask);

  const std::string run = node.dir / "run", tasks = node.dir / "state/tasks";
  const std::vector<std::pair<std::string, mode_t>> want = {
      {node.StatePath(), 0600},
      {node.StatusPath(), 0600},
      {run + "/varnholt", 0700},
      {run, 0700},
      {tasks, 0700},
      {tasks + "/0123abcd", 0700},
      {tasks + "/0123abcd/install-webserver.sh", 0700},
      {tasks + "/0123abcd/env", 0600},
      {tasks + "/4567cdef", 0700},
      {tasks + "/4567cdef/error", 0600},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(ModeOf(path), mode) << path;
  EXPECT_FALSE(fs::exists(tasks + "/4567cdef/install-webserver.sh"));

  // Leftover temporary files of another mode (an older build, a hand edit)
  // do not pass their mode on.
  for (const std::string& p : {node.StatePath(), node.StatusPath()}) {
    testutil::WriteFile(p + ".tmp", "leftover");
    ::chmod((p + ".tmp").c_str(), 0644);
  }
  node.daemon->Report(node.ctx, samplertest::At(10));
  node.daemon->Tick(node.ctx, samplertest::At(11));
  EXPECT_EQ(ModeOf(node.StatePath()), 0600u);
  EXPECT_EQ(ModeOf(node.StatusPath()), 0600u);
}

TEST(Links, PlantedLinksDoNotRedirectWrites) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "desired.json", kTaskAnswer);
  devtest::DevController controller({"--desired", tmp / "desired.json"}, Certs());
  ASSERT_TRUE(controller.ok());
  Node node({controller.Base()});
  const std::string victim = tmp / "victim", victimDir = tmp / "victim.d";
  testutil::WriteFile(victim, "precious");
  testutil::WriteFile(victimDir + "/keep", "precious");
  fs::create_directories(node.dir / "run/varnholt");
  fs::create_directories(node.dir / "state/tasks");
  fs::create_symlink(victim, node.StatusPath() + ".tmp");
  fs::create_symlink(victim, node.StatePath() + ".tmp");
  fs::create_directory_symlink(victimDir, node.dir / "state/tasks/0123abcd");

  node.daemon->Report(node.ctx, samplertest::At(5));
  node.daemon->Tick(node.ctx, samplertest::At(6));

  EXPECT_EQ(testutil::ReadFileOrDie(victim), "precious");
  EXPECT_EQ(FilesBelow(victimDir), (std::map<std::string, std::string>{{victimDir + "/keep", "precious"}}));
  EXPECT_TRUE(node.taskCalls.calls.empty());
  EXPECT_EQ(node.daemon->LastError(), "");
  // The links were replaced: both files are written all the same.
  for (const std::string& p : {node.StatePath(), node.StatusPath()}) {
    EXPECT_FALSE(fs::is_symlink(p)) << p;
    EXPECT_EQ(testutil::ReadFileOrDie(p).rfind("{\"", 0), 0u) << p;
  }
}

}  // namespace
}  // namespace faults
