#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cgroup/cgroup.h"
#include "facility.h"
#include "few_fds.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using KV = std::map<std::string, uint64_t>;

cgroup::Reader fixtureReader() { return cgroup::Reader{testutil::Fixture("cgroup/tree")}; }

TEST(SliceRel, Form) {
  EXPECT_EQ(cgroup::SliceRel(1001), "user.slice/user-1001.slice");
  EXPECT_EQ(cgroup::SliceRel(0), "user.slice/user-0.slice");
}

TEST(Read, WholeSlice) {
  cgroup::Counters c = fixtureReader().Read(1001);
  cgroup::Counters want;
  want.Exists = true;
  want.CPUUsageUsec = 8234561;
  want.NrThrottled = 37;
  want.NrPeriods = 1520;
  want.ThrottledUsec = 4123456;
  want.MemoryCurrent = 157286400;
  want.MemMaxEvents = 14;
  want.OOMKills = 2;
  want.PidsCurrent = 23;
  want.PidsMaxEvents = 5;
  want.ReadBytes = 1459200 + 90112;
  want.WriteBytes = 314773504 + 8192;
  want.ReadIOs = 192 + 22;
  want.WriteIOs = 353 + 2;
  want.CPUQuotaPct = 150;
  want.MemoryMax = 536870912;
  want.PidsMax = 200;
  want.HasCPUMax = want.HasMemoryMax = want.HasPidsMax = want.HasPidsCurrent = true;
  EXPECT_EQ(c, want);
}

TEST(Read, MissingSliceIsAllZeroWithoutError) {
  testutil::TempDir root;
  cgroup::Reader r{root.path()};
  EXPECT_EQ(r.Read(1001), cgroup::Counters{});
  EXPECT_TRUE(r.Procs(1001).empty());
  EXPECT_EQ(r.IOMax(1001, "8:0"), std::nullopt);
  EXPECT_TRUE(r.Populated(1001));
  // A file where the slice directory belongs is no slice either.
  testutil::WriteFile(root / "user.slice/user-1001.slice", "usage_usec 5\n");
  EXPECT_EQ(r.Read(1001), cgroup::Counters{});
}

TEST(Read, EachUnreadableFileZeroesOnlyItsFields) {
  testutil::TempDir root;
  std::string s = root / "user.slice/user-7.slice/";
  testutil::WriteFile(s + "cpu.stat", "usage_usec 100\n");
  testutil::WriteFile(s + "memory.events", "max 3\n");
  fs::create_directories(s + "pids.max");  // present but unreadable as a file
  testutil::WriteFile(s + "memory.max", "max\n");
  cgroup::Counters c = cgroup::Reader{root.path() + "/"}.Read(7);
  cgroup::Counters want;
  want.Exists = true;
  want.CPUUsageUsec = 100;
  want.MemMaxEvents = 3;
  want.HasMemoryMax = true;  // readable, and "max" means no limit
  EXPECT_EQ(c, want);
}

TEST(Read, FollowsALinkedSlice) {
  testutil::TempDir root;
  fs::create_directories(root / "user.slice");
  fs::create_directory_symlink(testutil::Fixture("cgroup/tree/user.slice/user-1001.slice"),
                               root / "user.slice/user-42.slice");
  cgroup::Reader r{root.path()};
  EXPECT_EQ(r.Read(42).CPUUsageUsec, 8234561u);
  EXPECT_TRUE(r.Procs(42).empty());  // the walk itself follows no link
}

TEST(Procs, NestedScopesOfTheFixture) {
  EXPECT_EQ(fixtureReader().Procs(1001), (std::vector<int64_t>{7410, 7411, 7412}));
}

TEST(Procs, DepthFirstByteOrderWithoutFollowingLinks) {
  testutil::TempDir root;
  testutil::TempDir elsewhere;
  std::string s = root / "user.slice/user-5.slice/";
  testutil::WriteFile(s + "cgroup.procs", "1\n");
  testutil::WriteFile(s + "a.scope/cgroup.procs", "2\nnope\n3\n");
  testutil::WriteFile(s + "a.scope/inner/cgroup.procs", "4\n");
  testutil::WriteFile(s + "B.scope/cgroup.procs", "5\n");  // upper case sorts first
  testutil::WriteFile(s + "b.scope/cgroup.procs.bak", "6\n");
  testutil::WriteFile(s + "b.scope/cgroup.procs/cgroup.procs", "7\n");  // a directory of that name is walked
  testutil::WriteFile(elsewhere / "cgroup.procs", "8\n");
  fs::create_directory_symlink(elsewhere.path(), s + "z.link");
  fs::create_directories(s + "l.scope");
  fs::create_symlink(elsewhere / "cgroup.procs", s + "l.scope/cgroup.procs");
  // Duplicates are kept: a process moving during the walk may show twice.
  testutil::WriteFile(s + "c.scope/cgroup.procs", "5\n");
  EXPECT_EQ(cgroup::Reader{root.path()}.Procs(5), (std::vector<int64_t>{5, 2, 3, 4, 7, 5, 1}));
}

// An account's own subtree, wide or deep, is walked within the bounds and
// with a few descriptors at a time; an ordinary tree is not cut.
TEST(Procs, WalkIsBoundedInGroupsDepthAndDescriptors) {
  testutil::TempDir root;
  std::string s = root / "user.slice/user-7.slice";
  testutil::WriteFile(s + "/cgroup.procs", "1\n");
  testutil::WriteFile(s + "/session-1.scope/cgroup.procs", "2\n");
  // Deep: a chain of 100 groups below deep.scope, a pid at every level.
  std::string deep = s + "/deep.scope";
  for (int level = 1; level <= 100; level++) {
    deep += "/d";
    testutil::WriteFile(deep + "/cgroup.procs", std::to_string(1000 + level) + "\n");
  }
  // Wide: 5,000 siblings below wide.scope.
  for (int i = 0; i < 5000; i++) fs::create_directories(s + "/wide.scope/g" + std::to_string(i));
  cgroup::Reader r{root.path()};

  cgroup::ProcsWalk walk;
  std::vector<int64_t> pids;
  bool few = fdtest::WithFewDescriptors(4, [&] { pids = r.Procs(7, &walk); });
  ASSERT_TRUE(few);
  EXPECT_TRUE(walk.bounded);
  EXPECT_EQ(walk.groups, cgroup::kMaxWalkGroups);
  // The chain is walked first ("deep" < "session" < "wide"): the slice's
  // own pid, then the chain down to depth 64 (deep.scope is depth 1), then
  // the session; the budget runs out inside wide.scope.
  std::vector<int64_t> want = {1};
  for (int level = 1; level <= 63; level++) want.push_back(1000 + level);
  want.push_back(2);
  EXPECT_EQ(pids, want);

  // Without the wide scope and the deep chain: the whole tree, no bound.
  fs::remove_all(s + "/wide.scope");
  fs::remove_all(s + "/deep.scope/d/d");
  pids = r.Procs(7, &walk);
  EXPECT_FALSE(walk.bounded);
  EXPECT_EQ(walk.groups, 4u);
  EXPECT_EQ(pids, (std::vector<int64_t>{1, 1001, 2}));
}

// Makes `names` as a chain of groups below dir, each opened by its name
// from the one above (the whole path may outgrow PATH_MAX), and writes
// `procs` to the cgroup.procs of the last one.
bool MakeChain(const std::string& dir, const std::vector<std::string>& names, const std::string& procs) {
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& n : names) {
    if (at < 0) return false;
    ::mkdirat(at, n.c_str(), 0755);
    int next = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) return false;
  int fd = ::openat(at, "cgroup.procs", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(at);
  bool ok = fd >= 0 && ::write(fd, procs.data(), procs.size()) == static_cast<ssize_t>(procs.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

// Groups whose paths outgrow PATH_MAX (inside the depth bound) are walked
// like any other, with few descriptors at a time.
TEST(Procs, LongNamesDeepInsideTheBounds) {
  struct Case {
    const char* what;
    size_t depth, nameLen;
    bool leafAtBottom;  // the bottom group has no subgroup
  } cases[] = {
      {"22 levels of 200-byte names", 22, 200, true},
      {"the same with a subgroup at the bottom", 22, 200, false},
      {"63 levels of 255-byte names", 63, 255, true},
  };
  for (const auto& c : cases) {
    testutil::TempDir root;
    std::string s = root / "user.slice/user-7.slice";
    testutil::WriteFile(s + "/cgroup.procs", "1\n");
    testutil::WriteFile(s + "/z.scope/cgroup.procs", "3\n");
    std::vector<std::string> names;
    for (size_t i = 0; i < c.depth; i++) names.push_back(std::string(c.nameLen - 1, 'a' + i % 26) + "x");
    ASSERT_TRUE(MakeChain(s, names, "77\n")) << c.what;
    if (!c.leafAtBottom) {
      names.push_back("sub");
      ASSERT_TRUE(MakeChain(s, names, "78\n")) << c.what;
    }
    cgroup::ProcsWalk walk;
    std::vector<int64_t> pids;
    ASSERT_TRUE(fdtest::WithFewDescriptors(4, [&] { pids = cgroup::Reader{root.path()}.Procs(7, &walk); }));
    // The chain's first name sorts before "cgroup.procs".
    std::vector<int64_t> want = {77, 1, 3};
    if (!c.leafAtBottom) want = {77, 78, 1, 3};
    EXPECT_EQ(pids, want) << c.what;
    EXPECT_FALSE(walk.bounded) << c.what;
  }
}

// A group of the walk that is another mount (one account's slice bound into
// another's) is not entered, and the walk counts as cut. Run in a child with
// a mount namespace of its own, so that the bind mount never reaches the
// host.
TEST(Procs, AnotherMountInsideTheSliceCutsTheWalk) {
  LVE_NEEDS(::geteuid() == 0, "needs root for a mount namespace");
  testutil::TempDir root;
  std::string mine = root / "user.slice/user-7.slice", other = root / "user.slice/user-8.slice";
  testutil::WriteFile(mine + "/cgroup.procs", "1\n");
  testutil::WriteFile(mine + "/a.scope/cgroup.procs", "2\n");
  testutil::WriteFile(mine + "/b.scope/inner/cgroup.procs", "3\n");
  testutil::WriteFile(other + "/cgroup.procs", "80\n");
  testutil::WriteFile(other + "/x.scope/cgroup.procs", "81\n");
  // Leaf (a.scope) and listed group (b.scope/inner's parent) alike.
  for (const char* at : {"/a.scope", "/b.scope"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(other.c_str(), (mine + at).c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(2);
      cgroup::ProcsWalk walk;
      std::vector<int64_t> pids = cgroup::Reader{root.path()}.Procs(7, &walk);
      bool leaked = std::find(pids.begin(), pids.end(), 80) != pids.end() ||
                    std::find(pids.begin(), pids.end(), 81) != pids.end();
      ::_exit(leaked ? 3 : walk.bounded ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << at;
    LVE_NEEDS(WEXITSTATUS(status) != 2, "no private mount namespace here");
    EXPECT_EQ(WEXITSTATUS(status), 0) << at << ": 3 the other slice's processes counted, 4 the walk not cut";
  }
}

TEST(IOMax, NoMapEmptyMapOrTheDeviceLine) {
  cgroup::Reader r = fixtureReader();
  EXPECT_EQ(r.IOMax(1001, "8:16"), (KV{{"wbps", 2097152}, {"wiops", 120}}));
  EXPECT_EQ(r.IOMax(1001, "8:0"), KV{});
  testutil::TempDir root;
  fs::create_directories(root / "user.slice/user-1001.slice");
  EXPECT_EQ(cgroup::Reader{root.path()}.IOMax(1001, "8:16"), std::nullopt);
}

TEST(Populated, FalseOnlyForAReadableZero) {
  testutil::TempDir root;
  std::string s = root / "user.slice/user-9.slice/";
  cgroup::Reader r{root.path()};
  fs::create_directories(s);
  EXPECT_TRUE(r.Populated(9));  // no cgroup.events
  testutil::WriteFile(s + "cgroup.events",
                      testutil::ReadFileOrDie(testutil::Fixture("cgroup/cgroup.events.unpopulated")));
  EXPECT_FALSE(r.Populated(9));
  EXPECT_TRUE(fixtureReader().Populated(1001));
}

TEST(DeviceNumber, NodesFilesAndErrors) {
  EXPECT_EQ(cgroup::DeviceNumber("/dev/null").value(), "1:3");
  testutil::TempDir dir;
  testutil::WriteFile(dir / "plain", "");
  EXPECT_EQ(cgroup::DeviceNumber(dir / "plain").value(), "0:0");
  auto missing = cgroup::DeviceNumber(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (dir / "nope") + ": no such file or directory");
}

TEST(DeviceNumber, LargeMajorAndMinorUseTheSplitEncoding) {
  testutil::TempDir dir;
  std::string node = dir / "blk";
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(259, 1048575)) != 0) GTEST_SKIP() << "mknod not permitted here";
  EXPECT_EQ(cgroup::DeviceNumber(node).value(), "259:1048575");
  fs::create_symlink(node, dir / "link");
  EXPECT_EQ(cgroup::DeviceNumber(dir / "link").value(), "259:1048575");
}

}  // namespace
