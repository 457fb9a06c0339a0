// The state directory's file system fills up, and the daemon is killed while
// it writes its state: the persisted state is always a whole document, old
// or new, and the daemon runs on.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "facility.h"
#include "fault_node.h"
#include "store/faultlog.h"
#include "store/state.h"

namespace faults {
namespace {

constexpr int kSkip = 77;

// Writes until the file system says it is full; true when it did.
bool Fill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::string block(4096, 'x');
  bool full = false;
  for (int i = 0; i < 100000 && !full; i++)
    full = std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0;
  std::fclose(f);
  return full;
}

// Runs body in a child with a mount namespace of its own (what it mounts is
// seen by it alone); its wait status, kSkip where no namespace can be made.
template <typename F>
int InPrivateMounts(F body) {
  return InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kSkip);
    body();
  });
}

// A 2 MiB tmpfs at dir (in the child's namespace): a disk that fills quickly.
void SmallTmpfs(const std::string& dir) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) ::_exit(kSkip);
}

void ExpectPassedInChild(int status) {
  LVE_NEEDS(!WIFEXITED(status) || WEXITSTATUS(status) != kSkip, "cannot mount a private tmpfs here");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child wait status " << status;
}

TEST(FullDisk, OldStateStaysWholeAndTheDaemonRunsOn) {
  LVE_NEEDS(::geteuid() == 0, "needs root for a private mount namespace");
  testutil::TempDir tmp;
  const std::string answer = tmp / "desired.json";
  devtest::DevController controller({"--desired", answer}, Certs());
  ASSERT_TRUE(controller.ok()) << controller.Log();
  const std::string first =
      R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50}}]})";
  const std::string second =
      R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":80}}],)"
      R"("tasks":[{"id":"0123abcd","type":"webserver.install","payload":{"server":"nginx","php":["8.3"]}}]})";

  int status = InChild([&] {
    // A small tmpfs over the state directory, seen by this process only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kSkip);
    Node node({controller.Base()});
    const std::string stateDir = node.dir / "state";
    SmallTmpfs(stateDir);

    testutil::WriteFile(answer, first);
    node.daemon->Report(node.ctx, samplertest::At(5));
    const std::string old = testutil::ReadFileOrDie(node.StatePath());
    ASSERT_NE(old.find("\"cpu_percent\":50"), std::string::npos) << old;
    ASSERT_TRUE(Fill(stateDir + "/filler"));

    // The answer is taken and acted on; only the files cannot be written.
    testutil::WriteFile(answer, second);
    node.daemon->Report(node.ctx, samplertest::At(10));
    EXPECT_EQ(node.daemon->LastError(), "");
    EXPECT_EQ(testutil::ReadFileOrDie(node.StatePath()), old);
    EXPECT_EQ(node.daemon->Desired().Accounts->at(0).Limits.CPUPercent, 80);
    EXPECT_EQ(node.systemctl.calls.size(), 2u);  // the new limits were applied
    auto failed = node.lines.With("msg=\"node task failed to start\" id=0123abcd err=");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("no space left on device"), std::string::npos) << failed[0];
    EXPECT_TRUE(node.taskCalls.calls.empty());

    // It runs on: ticks write the status file elsewhere, reports succeed.
    node.daemon->Tick(node.ctx, samplertest::At(11));
    node.daemon->Report(node.ctx, samplertest::At(15));
    EXPECT_EQ(node.daemon->LastError(), "");
    EXPECT_EQ(testutil::ReadFileOrDie(node.StatePath()), old);
    EXPECT_NE(testutil::ReadFileOrDie(node.StatusPath()).find("\"cpu_percent\":80"), std::string::npos);

    // With room again the next successful report persists the new state.
    std::remove((stateDir + "/filler").c_str());
    node.daemon->Report(node.ctx, samplertest::At(20));
    EXPECT_NE(testutil::ReadFileOrDie(node.StatePath()).find("\"cpu_percent\":80"), std::string::npos);
  });
  ExpectPassedInChild(status);
}

// The full disks above are a tmpfs mounted inside the test's directory: the
// directory goes when the test ends, the mount with it, and nothing of it is
// left in /tmp (a mount point cannot be removed while it is one).
TEST(FullDisk, TheTestDirectoryGoesWithTheTmpfsMountedInIt) {
  LVE_NEEDS(::geteuid() == 0, "needs root for a private mount namespace");
  int status = InPrivateMounts([&] {
    std::string dir;
    {
      testutil::TempDir tmp;
      dir = tmp.path();
      std::filesystem::create_directory(tmp / "state");
      SmallTmpfs(tmp / "state");
      testutil::WriteFile(tmp / "state/.keep", "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  });
  ExpectPassedInChild(status);
}

// The state directory is full while an account keeps faulting: the fault
// snapshots are lost with one warning, sampling and the status file go on,
// and with room again the next snapshot is written whole.
TEST(FullDisk, FaultSnapshotsAreDroppedWhileSamplingGoesOn) {
  LVE_NEEDS(::geteuid() == 0, "needs root for a private mount namespace");
  int status = InPrivateMounts([&] {
    Node node({"https://127.0.0.1:9"});
    const std::string stateDir = node.dir / "state";
    SmallTmpfs(stateDir);
    node.Restore(kOldState);
    node.host.Proc(1001, 300, "php-fpm", 1);
    auto sample = [&](double t, uint64_t throttled, uint64_t usec) {
      node.host.Set(1001, {.usec = usec, .throttled = throttled, .mem = 1 << 20, .pids = 2});
      node.daemon->Tick(node.ctx, samplertest::At(t));
    };
    sample(1, 0, 0);
    ASSERT_TRUE(Fill(stateDir + "/filler"));

    sample(6, 1, 2500000);            // throttled at 50 %: a snapshot, not written
    sample(70, 2, 2500000 + 640000);  // a minute on, the next one, not written either
    EXPECT_NE(testutil::ReadFileOrDie(node.StatusPath()).find("\"cpu\":1,"), std::string::npos);
    auto warned = node.lines.With("msg=\"fault snapshots not written\"");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("no space left on device"), std::string::npos) << warned[0];
    auto none = store::ReadFaultLog(store::FaultLogPath(node.cfg->LVE.StateDir));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    std::remove((stateDir + "/filler").c_str());
    sample(140, 3, 2500000 + 640000 + 1400000);
    auto read = store::ReadFaultLog(store::FaultLogPath(node.cfg->LVE.StateDir));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].snap.At, samplertest::At(140));
    EXPECT_EQ(node.lines.With("msg=\"fault snapshots not written\"").size(), 1u);
  });
  ExpectPassedInChild(status);
}

// Two daemons share one state path: one holds a small state, the other a
// large one. A child saves both in turn through the daemon's own saveState
// until it is killed at a random moment; the file must then be one of the
// two documents, whole.
TEST(KillDuringSave, StateFileIsAlwaysAWholeOldOrNewDocument) {
  testutil::TempDir tmp;
  auto cfg = std::make_shared<config::Config>();
  cfg->LVE.StateDir = tmp.path();
  const std::string path = tmp / "lve-state.json";
  agent::DaemonDeps deps;
  agent::Daemon small(cfg, base::NopLogger(), nullptr, nullptr, nullptr, nullptr, deps);
  agent::Daemon large(cfg, base::NopLogger(), nullptr, nullptr, nullptr, nullptr, deps);
  testutil::WriteFile(path, kOldState);
  small.LoadState();
  std::string accounts;
  for (int uid = 1000; uid < 3000; uid++) {
    if (!accounts.empty()) accounts += ",";
    accounts += R"({"username":"user)" + std::to_string(uid) + R"(","uid":)" + std::to_string(uid) +
                R"(,"limits":{"cpu_percent":100,"memory_mb":1024,"tasks":64}})";
  }
  testutil::WriteFile(path, R"({"desired":{"enabled":true,"accounts":[)" + accounts + "]}}");
  large.LoadState();
  small.SaveState();
  const std::string oldDoc = testutil::ReadFileOrDie(path);
  large.SaveState();
  const std::string newDoc = testutil::ReadFileOrDie(path);
  ASSERT_TRUE(store::DecodePersisted(oldDoc).has_value());
  ASSERT_GT(newDoc.size(), 100000u);

  // Kills spread over about one round of saving both, however fast this
  // build saves.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) small.SaveState(), large.SaveState();
  auto round = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 5;
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int64_t> delayUs(0, round.count());
  int seenOld = 0, seenNew = 0, tornTemps = 0;
  for (int i = 0; i < 1000; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) {
        small.SaveState();
        large.SaveState();
      }
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string now = testutil::ReadFileOrDie(path);
    if (now == oldDoc) {
      seenOld++;
    } else if (now == newDoc) {
      seenNew++;
    } else {
      FAIL() << "kill " << i << " left a state file of " << now.size() << " bytes that is neither document";
    }
    std::error_code ec;
    auto tmpSize = std::filesystem::file_size(path + ".tmp", ec);
    if (!ec && tmpSize != oldDoc.size() && tmpSize != newDoc.size()) tornTemps++;
  }
  // Both documents were current at some kill, and kills landed mid-write.
  EXPECT_GT(seenOld, 0);
  EXPECT_GT(seenNew, 0);
  std::printf("kills: %d left the small state, %d the large one; %d left a torn temporary file\n", seenOld, seenNew,
              tornTemps);
}

}  // namespace
}  // namespace faults
