// The reader against the real cgroup v2 hierarchy: needs root and a cgroup2
// mount at /sys/fs/cgroup/unified; skipped elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cgroup/cgroup.h"
#include "cgroup/watch.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kMount = "/sys/fs/cgroup/unified";
constexpr long kCgroup2Magic = 0x63677270;
volatile unsigned long spinSink;

bool haveCgroup2() {
  struct statfs st;
  return geteuid() == 0 && statfs(kMount, &st) == 0 && st.f_type == kCgroup2Magic;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// A private test root with one slice and a scope holding a spinning child;
// everything is undone on destruction, the child killed and reaped first.
class SpinningSlice {
 public:
  static constexpr int64_t kUID = 4242;

  SpinningSlice() : root_(std::string(kMount) + "/lve-test-" + std::to_string(getpid())) {
    scope_ = root_ + "/" + cgroup::SliceRel(kUID) + "/spin.scope";
    fs::create_directories(scope_);
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      for (unsigned long i = 0;; i++) spinSink = i;
    }
    moved_ = child_ > 0 && writeText(scope_ + "/cgroup.procs", std::to_string(child_));
  }
  ~SpinningSlice() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    // A killed task leaves its cgroup asynchronously; retry the removal briefly.
    for (int i = 0; i < 100 && fs::exists(root_); i++) {
      std::error_code ec;
      for (const char* rel :
           {"/user.slice/user-4242.slice/spin.scope", "/user.slice/user-4242.slice", "/user.slice", ""})
        fs::remove(root_ + rel, ec);
      if (fs::exists(root_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& root() const { return root_; }
  pid_t child() const { return child_; }
  bool moved() const { return moved_; }

 private:
  std::string root_, scope_;
  pid_t child_ = -1;
  bool moved_ = false;
};

TEST(RealCgroup, ProcsFindsTheChildAndCPUUsageGrows) {
  if (!haveCgroup2()) GTEST_SKIP() << "needs root and cgroup v2 at " << kMount;
  SpinningSlice s;
  ASSERT_TRUE(s.moved());
  cgroup::Reader r{s.root()};
  std::vector<int64_t> pids = r.Procs(SpinningSlice::kUID);
  EXPECT_NE(std::find(pids.begin(), pids.end(), s.child()), pids.end());
  cgroup::Counters first = r.Read(SpinningSlice::kUID);
  ASSERT_TRUE(first.Exists);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cgroup::Counters second = r.Read(SpinningSlice::kUID);
  EXPECT_GT(second.CPUUsageUsec, first.CPUUsageUsec);
  EXPECT_TRUE(r.Populated(SpinningSlice::kUID));
  EXPECT_EQ(r.Read(SpinningSlice::kUID + 1), cgroup::Counters{});
}

// The kernel signals each change of a slice's population on its
// cgroup.events (through a work queue: soon, not at once), and a slice made
// again is another directory.
TEST(RealCgroup, PopulationChangesAreSignalled) {
  if (!haveCgroup2()) GTEST_SKIP() << "needs root and cgroup v2 at " << kMount;
  const std::string root = std::string(kMount) + "/lve-test-watch-" + std::to_string(getpid());
  const int64_t uid = 4343;
  const std::string slice = root + "/" + cgroup::SliceRel(uid);
  fs::create_directories(slice);
  auto ino = [&] {
    struct stat st;
    return ::stat(slice.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  // Whether a change shows within two seconds.
  cgroup::PopulationWatch w(root);
  auto changes = [&] {
    for (int i = 0; i < 200; i++) {
      if (w.Changed(uid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(w.Arm(uid));
  EXPECT_FALSE(w.Changed(uid));
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(writeText(slice + "/cgroup.procs", std::to_string(child)));
  EXPECT_TRUE(changes()) << "a process came in";
  ASSERT_TRUE(w.Arm(uid));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(changes()) << "the last process left";
  ASSERT_TRUE(w.Arm(uid));
  uint64_t before = ino();
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(slice); i++) {
    fs::remove(slice, ec);
    if (fs::exists(slice)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::create_directories(slice);
  uint64_t after = ino();
  EXPECT_NE(before, after);
  EXPECT_TRUE(w.Changed(uid, &after)) << "made again";
  fs::remove(slice, ec);
  fs::remove(root + "/user.slice", ec);
  fs::remove(root, ec);
}

}  // namespace
