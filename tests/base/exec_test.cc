#include "base/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

base::CommandResult Sh(const base::Context& ctx, const std::string& script) {
  return base::RunCommand(ctx, "sh", {"-c", script});
}

TEST(RunCommand, CapturesBothStreamsInOrder) {
  auto r = Sh(base::Context::Background(), "echo one; echo two >&2; echo three");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunCommand, FailureTexts) {
  auto ctx = base::Context::Background();
  auto r = Sh(ctx, "echo oops; exit 3");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.output, "oops\n");

  r = Sh(ctx, "kill -TERM $$");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: terminated");

  r = base::RunCommand(ctx, "no-such-program-lve", {});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exec: \"no-such-program-lve\": executable file not found in $PATH");
}

// PATH's entries in order, a file without the execute bit passed over, an
// empty entry standing for the current directory.
TEST(LookPath, SearchesPathInOrder) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a/tool", "#!/bin/sh\n");
  testutil::WriteFile(dir / "b/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir / "b/tool").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  std::string saved_path = old_path ? old_path : "";
  std::string saved_cwd = std::filesystem::current_path();

  ::setenv("PATH", (dir / "a:" + dir / "b").c_str(), 1);
  auto found = base::LookPath("tool");
  ::setenv("PATH", (dir / "a::/nonexistent").c_str(), 1);
  std::filesystem::current_path(dir / "b");
  auto here = base::LookPath("tool");
  std::filesystem::current_path(saved_cwd);
  ::setenv("PATH", saved_path.c_str(), 1);

  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir / "b/tool");
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(*here, "./tool");
}

TEST(RunCommand, StdinIsEmpty) {
  auto r = base::RunCommand(base::Context::Background(), "cat", {});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.output, "");
}

// A killed process that init has not reaped yet still answers kill(0).
bool Alive(pid_t pid) {
  std::string stat;
  try {
    stat = testutil::ReadFileOrDie("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunCommand, DeadlineKillsTheWholeGroupAndReaps) {
  testutil::TempDir dir;
  std::string pidfile = dir / "grandchild";
  // The child ignores SIGTERM and leaves a grandchild behind.
  std::string script = "trap '' TERM; sleep 300 & echo $! > " + pidfile + "; echo started; wait";
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Sh(ctx, script);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);
  pid_t grandchild = std::stoi(testutil::ReadFileOrDie(pidfile));
  for (int i = 0; i < 100 && Alive(grandchild); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
  // No zombie of ours is left: there is nothing to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunCommand, CancellationEndsTheChildPromptly) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Sh(ctx, "sleep 300");
  canceller.join();
  EXPECT_FALSE(r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunCommand, InheritsNoDescriptorOfOurs) {
  testutil::TempDir dir;
  base::Fd leak(::open((dir / "x").c_str(), O_CREAT | O_WRONLY, 0600));  // without O_CLOEXEC on purpose
  ASSERT_TRUE(leak.valid());
  auto r = Sh(base::Context::Background(), "ls /proc/self/fd");
  ASSERT_TRUE(r.status);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST(RunCommand, ReturnsWhenADetachedDescendantKeepsTheOutputOpen) {
  auto start = std::chrono::steady_clock::now();
  auto r = Sh(base::Context::Background(), "echo done; (sleep 5 &) ; exit 0");
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(RunChecked, Messages) {
  struct Case {
    const char* name;
    std::string prog;
    std::vector<std::string> args;
    std::string want;  // "" for success
  } cases[] = {
      {"success", "true", {}, ""},
      {"output trimmed",
       "sh",
       {"-c", "echo '  failed here  '; exit 3"},
       "sh -c echo '  failed here  '; exit 3: exit status 3: failed here"},
      {"stderr captured", "sh", {"-c", "echo oops >&2; exit 1"}, "sh -c echo oops >&2; exit 1: exit status 1: oops"},
      {"no output", "false", {}, "false : exit status 1: "},
      {"no output with args", "sh", {"-c", "exit 2"}, "sh -c exit 2: exit status 2: "},
  };
  for (const auto& c : cases) {
    auto s = base::RunChecked(base::RunCommand, base::Context::Background(), c.prog, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(RunChecked, CannotStart) {
  auto s = base::RunChecked(base::RunCommand, base::Context::Background(), "/nonexistent/prog", {"a"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("/nonexistent/prog a: ")) << s.error().message();
}

TEST(RunChecked, CancelledContextKills) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto s = base::RunChecked(base::RunCommand, ctx, "sleep", {"30"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sleep 30: signal: killed: ");
}

}  // namespace
