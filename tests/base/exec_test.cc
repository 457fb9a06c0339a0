#include "base/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// A child that closes its output and goes on is still bound to its
// deadline or cancellation: killed then, and reported as killed, not as a
// success when it ends on its own later.
TEST(RunCommand, ChildThatClosesItsOutputIsKilledAtTheDeadline) {
  struct Case {
    const char* name;
    std::function<base::Context()> make;
  };
  const Case cases[] = {
      {"deadline", [] { return base::Context::Background().WithTimeout(300ms); }},
      {"cancellation",
       [] {
         auto ctx = base::Context::Background().WithCancel();
         std::thread([ctx] {
           std::this_thread::sleep_for(300ms);
           ctx.Cancel();
         }).detach();
         return ctx;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = Sh(c.make(), "echo bye; exec >/dev/null 2>&1; sleep 3");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "signal: killed");
    EXPECT_EQ(r.output, "bye\n");
    EXPECT_LT(took, 2s);
  }
}

// The numbers of this process's open descriptors (asked one by one: a
// listing of /proc/self/fd would open one more).
std::set<int> OpenFds() {
  std::set<int> fds;
  for (int fd = 0; fd < 4096; fd++)
    if (::fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  return fds;
}

// With too few descriptors left for the pipes (none, or room for the first
// but not the second), starting a command fails with the system's reason;
// with or without room, no descriptor is left behind.
TEST(RunCommand, PipeFailureLeaksNoDescriptor) {
  // Fill the gaps below the highest open descriptor, so that the limit set
  // below leaves exactly `room` new descriptors.
  const int top = *OpenFds().rbegin();
  std::vector<base::Fd> fill;
  while (true) {
    base::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (fd.get() > top) break;
    fill.push_back(std::move(fd));
  }
  const std::set<int> before = OpenFds();
  ASSERT_EQ(static_cast<int>(before.size()), top + 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int room = 0; room < 6; room++) {
    SCOPED_TRACE(room);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(top + 1 + room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = base::RunCommand(base::Context::Background(), "true", {});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (room < 4) {
      ASSERT_FALSE(r.status);
    }
    if (!r.status) {
      EXPECT_TRUE(r.status.error().message().ends_with(": too many open files")) << r.status.error().message();
    }
    EXPECT_EQ(OpenFds(), before);
  }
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
