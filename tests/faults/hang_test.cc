// busctl, systemd-run and systemctl is-active that never return: each is
// killed at its deadline (10, 30 and 10 seconds) with its whole process
// group, reaped, and the daemon's next tick comes on time. The three run at
// once, each in a daemon driven by the real main loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../placer/fake_proc.h"
#include "agent/loop.h"
#include "base/quote.h"
#include "fault_node.h"
#include "placer/systemd_mover.h"

namespace faults {
namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Stand-ins that hang on their first matching call (leaving their pid and
// their child's pid behind) and fail at once on any other.
void WriteTools(const std::string& bin, const std::string& marks) {
  auto tool = [&](const std::string& name, const std::string& match) {
    std::string path = bin + "/" + name;
    testutil::WriteFile(path, "#!/bin/sh\n"
                              "case \"$*\" in *\"" +
                                  match +
                                  "\"*) ;; *) echo inactive; exit 3 ;; esac\n"
                                  "mkdir " +
                                  marks + "/" + name +
                                  " 2>/dev/null || { echo inactive; exit 3; }\n"
                                  "echo $$ > " +
                                  marks + "/" + name +
                                  "/pid\n"
                                  "sleep 1000 &\n"
                                  "echo $! > " +
                                  marks + "/" + name +
                                  "/child\n"
                                  "wait\n");
    ::chmod(path.c_str(), 0755);
  };
  tool("busctl", "StartTransientUnit");
  tool("systemd-run", "varnholt-task-0123abcd");
  tool("systemctl", "is-active varnholt-task-4567cdef.service");
}

struct Span {
  double start, end;
};

// Runs a daemon's main loop on the real clock (1-second ticks) and records
// when each tick and report began and ended, until three ticks have
// followed the first operation that took longer than `slow` seconds.
struct Traced {
  std::vector<Span> ticks, reports;
  double hangEnd = -1;

  void Run(agent::Daemon& d, std::chrono::seconds reportPeriod, double slow) {
    auto ctx = base::Context::Background().WithCancel();
    const auto t0 = std::chrono::steady_clock::now();
    auto traced = [&](std::vector<Span>& into, const std::function<void()>& op) {
      double s = Since(t0);
      op();
      double e = Since(t0);
      into.push_back({s, e});
      if (hangEnd < 0 && e - s > slow) hangEnd = e;
      int after = 0;
      for (const Span& t : ticks) after += hangEnd >= 0 && t.start >= hangEnd;
      if (after >= 3 || e > 60) ctx.Cancel();
    };
    agent::LoopHooks hooks{[&] { traced(ticks, [&] { d.Tick(ctx, base::Now()); }); },
                           [&](const agent::RunDueTick&) { traced(reports, [&] { d.Report(ctx, base::Now()); }); },
                           [&] { return d.NextInterval(); }};
    agent::RunLoop(ctx, t0, std::chrono::seconds(1), reportPeriod, hooks);
  }

  // The tick pending during the hang comes at once when it ends; every later
  // one is back on the one-second grid: no burst of missed ticks.
  void ExpectTicksOnTime() const {
    ASSERT_GE(hangEnd, 0);
    std::vector<double> after;
    for (const Span& t : ticks)
      if (t.start >= hangEnd) after.push_back(t.start);
    ASSERT_GE(after.size(), 3u);
    EXPECT_LT(after[0] - hangEnd, 0.3);
    for (size_t i = 1; i < after.size(); i++) {
      EXPECT_LT(std::fabs(after[i] - std::round(after[i])), 0.3) << "tick at " << after[i];
      EXPECT_GT(after[i] - after[i - 1], 0.0);
    }
    EXPECT_GT(after.back() - after[0], 1.0) << "ticks came in a burst";
  }
};

double Longest(const std::vector<Span>& spans) {
  double m = 0;
  for (const Span& s : spans) m = std::max(m, s.end - s.start);
  return m;
}

// True when the process is gone or a zombie that is not ours to reap.
bool Ended(const std::string& pidFile) {
  std::string pid = std::string(base::TrimSpace(testutil::ReadFileOrDie(pidFile)));
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  char state;
  int64_t ppid;
  rest >> state >> ppid;
  return state == 'Z' && ppid != ::getpid();
}

const char kTask[] = R"({"id":"%s","type":"webserver.install","payload":{"server":"nginx","php":["8.3"]}})";

std::string Answer(const std::string& id) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kTask, id.c_str());
  return std::string(R"({"enabled":false,"tasks":[)") + buf + "]}";
}

TEST(HangingTools, KilledAtTheirDeadlinesReapedAndTheNextTickOnTime) {
  testutil::TempDir tmp;
  WriteTools(tmp / "bin", tmp.path());
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", (tmp / "bin:" + savedPath).c_str(), 1);

  Traced busctl, systemdRun, isActive;
  {
    testutil::WriteFile(tmp / "run.json", Answer("0123abcd"));
    testutil::WriteFile(tmp / "active.json", Answer("4567cdef"));
    devtest::DevController runController({"--desired", tmp / "run.json"}, Certs());
    devtest::DevController activeController({"--desired", tmp / "active.json"}, Certs());
    ASSERT_TRUE(runController.ok() && activeController.ok());

    // A stray process of uid 1001 (a live pid of the host, so that the mover
    // asks systemd) makes the first tick's sweep call busctl.
    testutil::TempDir scopeRoot;
    placer::SystemdMover mover(scopeRoot.path());
    NodeOptions withMover;
    withMover.mover = &mover;
    Node sweeping({runController.Base()}, withMover);
    fakeproc::Tree procs(sweeping.host.procRoot(), fakeproc::Slurp(testutil::Fixture("placer/status")));
    procs.Add(::getppid(), 1001, 1001, "/system.slice/sshd.service");
    sweeping.Restore(kOldState);
    sweeping.daemon->ApplyDesired(sweeping.ctx);

    NodeOptions realExec;
    realExec.taskExec = base::RunCommand;
    Node starting({runController.Base()}, realExec);
    Node asking({activeController.Base()}, realExec);
    ASSERT_EQ(::mkdir((asking.dir / "state/tasks").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((asking.dir / "state/tasks/4567cdef").c_str(), 0700), 0);

    std::thread t1([&] { busctl.Run(*sweeping.daemon, std::chrono::seconds(1000), 5); });
    std::thread t2([&] { systemdRun.Run(*starting.daemon, std::chrono::seconds(2), 5); });
    std::thread t3([&] { isActive.Run(*asking.daemon, std::chrono::seconds(2), 5); });
    t1.join();
    t2.join();
    t3.join();

    EXPECT_NEAR(Longest(busctl.ticks), 10, 0.7);
    EXPECT_NEAR(Longest(systemdRun.reports), 30, 0.7);
    EXPECT_NEAR(Longest(isActive.reports), 10, 0.7);
    for (const Traced* t : {&busctl, &systemdRun, &isActive}) t->ExpectTicksOnTime();

    auto moveFailed = sweeping.lines.With("msg=\"move into slice failed\" uid=1001");
    ASSERT_FALSE(moveFailed.empty());
    EXPECT_NE(moveFailed[0].find(" err=\"StartTransientUnit varnholt-lve-1001.scope: signal: killed: \"\n"),
              std::string::npos)
        << moveFailed[0];
    EXPECT_EQ(starting.lines
                  .With("msg=\"node task failed to start\" id=0123abcd "
                        "err=\"could not start task: signal: killed: \"")
                  .size(),
              1u);
    EXPECT_EQ(starting.tasks->Status(starting.ctx, "0123abcd").Error, "could not start task: signal: killed:");
    EXPECT_EQ(asking.tasks->Status(asking.ctx, "4567cdef").Error,
              "the task stopped unexpectedly (server reboot or killed); run it again");
  }
  ::setenv("PATH", savedPath.c_str(), 1);

  // Each hung tool and the child it started are gone, and nothing is left
  // for this process to reap.
  for (const char* tool : {"busctl", "systemd-run", "systemctl"}) {
    ASSERT_TRUE(std::filesystem::exists(tmp / (std::string(tool) + "/pid"))) << tool << " never hung";
    EXPECT_TRUE(Ended(tmp / (std::string(tool) + "/pid"))) << tool;
    EXPECT_TRUE(Ended(tmp / (std::string(tool) + "/child"))) << tool;
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace faults
