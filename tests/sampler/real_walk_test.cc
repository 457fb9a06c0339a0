// The member-process walk over a hostile account's own groups on the real
// cgroup v2 hierarchy: 10,000 siblings and a chain 2,000 deep. Needs root
// and a cgroup2 mount at /sys/fs/cgroup/unified; skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "../cgroup/few_fds.h"
#include "cgroup/cgroup.h"
#include "fake_host.h"
#include "sampler/sampler.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kMount = "/sys/fs/cgroup/unified";
constexpr long kCgroup2Magic = 0x63677270;
constexpr int64_t kUID = 4343;
constexpr int kWide = 10000, kDeep = 2000;

bool haveCgroup2() {
  struct statfs st;
  return geteuid() == 0 && statfs(kMount, &st) == 0 && st.f_type == kCgroup2Magic;
}

bool writeAt(int dir, const char* name, const std::string& text) {
  int fd = ::openat(dir, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A sleeping child, killed and reaped at destruction.
struct Sleeper {
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
  }
  ~Sleeper() { Stop(); }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  pid_t pid;
};

// A test root holding the account's slice with wide.scope (kWide empty
// children) and deep.scope (a chain of kDeep groups "d"); one sleeper sits
// at chain level 10, another at level 100, below the depth bound. The chain
// is built and torn down through descriptors: its paths outgrow PATH_MAX.
class HostileSlice {
 public:
  HostileSlice() : root_(std::string(kMount) + "/lve-walk-test-" + std::to_string(getpid())) {
    std::string slice = root_ + "/" + cgroup::SliceRel(kUID);
    fs::create_directories(slice + "/wide.scope");
    fs::create_directories(slice + "/deep.scope");
    for (int i = 0; i < kWide; i++) ::mkdir((slice + "/wide.scope/g" + std::to_string(i)).c_str(), 0755);
    int dir = ::open((slice + "/deep.scope").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level <= kDeep && dir >= 0; level++) {
      ::mkdirat(dir, "d", 0755);
      int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
      if (level == 10) shallowIn_ = dir >= 0 && writeAt(dir, "cgroup.procs", std::to_string(shallow_.pid));
      if (level == 100) deepIn_ = dir >= 0 && writeAt(dir, "cgroup.procs", std::to_string(deep_.pid));
      built_ = level;
    }
    if (dir >= 0) ::close(dir);
  }
  ~HostileSlice() {
    shallow_.Stop();
    deep_.Stop();
    removeChain(root_ + "/" + cgroup::SliceRel(kUID) + "/deep.scope");
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(root_); i++) {
      for (int g = 0; g < kWide; g++)
        fs::remove(root_ + "/" + cgroup::SliceRel(kUID) + "/wide.scope/g" + std::to_string(g), ec);
      for (const char* rel : {"/user.slice/user-4343.slice/wide.scope", "/user.slice/user-4343.slice/deep.scope",
                              "/user.slice/user-4343.slice", "/user.slice", ""})
        fs::remove(root_ + rel, ec);
      if (fs::exists(root_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& root() const { return root_; }
  bool ready() const { return built_ == kDeep && shallowIn_ && deepIn_; }
  pid_t shallow() const { return shallow_.pid; }
  pid_t deep() const { return deep_.pid; }

 private:
  // Removes the chain below `top` bottom up, moving the working directory
  // down and back ("..") since its paths outgrow PATH_MAX. A group a killed
  // task has not left yet is retried briefly.
  static void removeChain(const std::string& top) {
    int saved = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    if (::chdir(top.c_str()) == 0)
      while (::chdir("d") == 0) depth++;
    for (; depth > 0; depth--) {
      if (::chdir("..") != 0) break;
      for (int i = 0; i < 100 && ::rmdir("d") != 0 && errno == EBUSY; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (saved >= 0) {
      (void)!::fchdir(saved);
      ::close(saved);
    }
  }

  std::string root_;
  Sleeper shallow_, deep_;
  bool shallowIn_ = false, deepIn_ = false;
  int built_ = 0;
};

// A slice holding a chain of kLongDepth groups with 200-byte names (inside
// the depth bound, its paths past PATH_MAX) and a sleeper named php-fpm at
// the bottom. Built and torn down through descriptors.
class LongNameSlice {
 public:
  static constexpr int kLongDepth = 22;
  LongNameSlice() : root_(std::string(kMount) + "/lve-long-test-" + std::to_string(getpid())) {
    std::string slice = root_ + "/" + cgroup::SliceRel(kUID);
    fs::create_directories(slice);
    int dir = ::open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kLongDepth && dir >= 0; level++) {
      ::mkdirat(dir, name(level).c_str(), 0755);
      int next = ::openat(dir, name(level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    in_ = dir >= 0 && writeAt(dir, "cgroup.procs", std::to_string(php_.pid));
    if (dir >= 0) ::close(dir);
  }
  ~LongNameSlice() {
    php_.Stop();
    std::string slice = root_ + "/" + cgroup::SliceRel(kUID);
    // Bottom up: descriptors of every level, then each level removed from
    // the one above.
    std::vector<int> fds = {::open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int level = 0; level + 1 < kLongDepth && fds.back() >= 0; level++)
      fds.push_back(::openat(fds.back(), name(level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = static_cast<int>(fds.size()) - 1; level >= 0; level--) {
      if (fds[static_cast<size_t>(level)] < 0) continue;
      for (int i = 0; i < 100 && ::unlinkat(fds[static_cast<size_t>(level)], name(level).c_str(), AT_REMOVEDIR) != 0 &&
                      errno == EBUSY;
           i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fds[static_cast<size_t>(level)]);
    }
    std::error_code ec;
    for (const char* rel : {"/user.slice/user-4343.slice", "/user.slice", ""}) fs::remove(root_ + rel, ec);
  }
  const std::string& root() const { return root_; }
  bool ready() const { return in_; }
  pid_t php() const { return php_.pid; }

 private:
  static std::string name(int level) { return std::string(199, static_cast<char>('a' + level)) + "x"; }
  struct PHP {
    PHP() {
      pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, "php-fpm");
        for (;;) pause();
      }
    }
    ~PHP() { Stop(); }
    void Stop() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    pid_t pid;
  };
  std::string root_;
  PHP php_;
  bool in_ = false;
};

TEST(RealCgroupWalk, AWorkerPastPathMaxIsCounted) {
  if (!haveCgroup2()) GTEST_SKIP() << "needs root and cgroup v2 at " << kMount;
  LongNameSlice s;
  ASSERT_TRUE(s.ready());
  cgroup::Reader r{s.root()};
  cgroup::ProcsWalk walk;
  std::vector<int64_t> pids;
  ASSERT_TRUE(fdtest::WithFewDescriptors(4, [&] { pids = r.Procs(kUID, &walk); }));
  EXPECT_EQ(pids, std::vector<int64_t>{s.php()});
  EXPECT_FALSE(walk.bounded);

  std::vector<std::string> lines;
  base::Logger log{base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); },
                   [] { return samplertest::At(0); }};
  sampler::Sampler smp(r, "/proc", samplertest::At(0), log);
  smp.Sample(samplertest::At(1), {samplertest::Acct("long", kUID)});
  EXPECT_EQ(smp.Current()["long"].EP, 1);
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST(RealCgroupWalk, HostileTreesAreBoundedWarnedOnceAndHoldFewDescriptors) {
  if (!haveCgroup2()) GTEST_SKIP() << "needs root and cgroup v2 at " << kMount;
  HostileSlice s;
  ASSERT_TRUE(s.ready());
  cgroup::Reader r{s.root()};

  cgroup::ProcsWalk walk;
  std::vector<int64_t> pids;
  bool few = fdtest::WithFewDescriptors(4, [&] { pids = r.Procs(kUID, &walk); });
  ASSERT_TRUE(few);
  EXPECT_TRUE(walk.bounded);
  EXPECT_EQ(walk.groups, cgroup::kMaxWalkGroups);
  EXPECT_NE(std::find(pids.begin(), pids.end(), s.shallow()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), s.deep()), pids.end());  // level 100: below the bound

  std::vector<std::string> lines;
  base::Logger log{base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); },
                   [] { return samplertest::At(0); }};
  sampler::Sampler smp(r, "/proc", samplertest::At(0), log);
  for (int i = 1; i <= 3; i++) smp.Sample(samplertest::At(i), {samplertest::Acct("hostile", kUID)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("user=hostile uid=4343 groups=4096"), std::string::npos) << lines[0];
}

}  // namespace
