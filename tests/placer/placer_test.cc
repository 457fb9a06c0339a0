/*
 * Checks how stray processes of managed accounts are found and handed to a mover, each under the
 * uid whose slice it belongs in. Most tests fill a fake procfs, give a Placer its uids through
 * SetUIDs and compare the answer of Check, a uid or 0 for "leave alone", with a table. Sweep and
 * Handle act on the same judgment: Sweep goes through the whole tree and makes one call per
 * account, Handle takes a single pid. The mover only records, so a fake process stays a stray
 * however often it is moved. Two tests use the host's /proc instead, with forked children whose
 * uids are set, and need root.
 */
#include "placer/placer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facility.h"
#include "fake_proc.h"
#include "testutil.h"

namespace {

// Given to the Placer as its own pid, which it must leave alone whatever the uid and cgroup of
// that process say.
constexpr int64_t kSelf = 4000;

// Stands in for the part that moves processes. A call is recorded before its result is chosen, so
// a refused move can be told from one that was not tried.
class RecordingMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t uid, const std::vector<int64_t>& pids) override {
    calls.emplace_back(uid, pids);
    if (failFor.contains(uid)) return base::Fail("scope busy");
    return base::Ok();
  }
  std::vector<std::pair<int64_t, std::vector<int64_t>>> calls;
  // Uids whose moves fail. Tests may change it between calls, as it is looked up on each Move.
  std::set<int64_t> failFor;
};

// Log lines without their time stamp.
struct Lines {
  std::vector<std::string> got;
  // The sink holds a pointer to this object, which must therefore outlive the logger and stay
  // where it is. The text is cut just after the space before "level="; if that is not found, npos
  // + 1 wraps to 0 and the whole line is kept.
  base::Logger Logger() {
    return base::Logger(base::Level::kDebug, [this](std::string_view l) {
      std::string s(l);
      got.push_back(s.substr(s.find(" level=") + 1));
    });
  }
};

// Members are initialised in the order they are declared: tree takes its root from dir, and log
// writes into lines. So dir must stay before tree, and lines before log.
class PlacerTest : public ::testing::Test {
 protected:
  PlacerTest() : tree(dir.path(), testutil::ReadFileOrDie(testutil::Fixture("placer/status"))) {}
  testutil::TempDir dir;
  fakeproc::Tree tree;
  RecordingMover mover;
  Lines lines;
  base::Logger log = lines.Logger();
};

// The rule behind the table: a real uid of 0 is left alone; otherwise a managed effective uid
// wins, then a managed real one. The process found this way is a stray only if its unified cgroup
// lies outside that uid's slice. Whatever is missing or does not parse gives 0.
TEST_F(PlacerTest, CheckTable) {
  const std::string hybrid = testutil::ReadFileOrDie(testutil::Fixture("placer/cgroup-hybrid"));
  const std::string strayCgroup = "0::/system.slice/sshd.service\n";
  // Pid 1 and kSelf have a managed uid and a cgroup outside its slice, so only their numbers can
  // make the answer 0.
  tree.Add(1, 1001, 1001, "/init.scope");
  tree.Add(kSelf, 1001, 1001, "/system.slice/varnholt-lve.service");
  // In 101 to 103 the real and effective uids differ. 101 falls back to the real uid since 0 is
  // not managed, 102 has only a managed effective uid, and 103 has two managed ones, of which the
  // effective 1002 is taken.
  tree.Add(101, 1001, 0, "/system.slice/sshd.service");
  tree.Add(102, 1003, 1002, "/system.slice/sshd.service");
  tree.Add(103, 1001, 1002, "/system.slice/sshd.service");
  // The slice itself counts as inside, and so do scopes below it, whoever made them.
  tree.Add(104, 1001, 1001, "/user.slice/user-1001.slice");
  tree.Add(105, 1001, 1001, "/user.slice/user-1001.slice/session-3.scope");
  tree.Add(106, 1001, 1001, "/user.slice/user-1001.slice/varnholt-lve-1001.scope");
  tree.Add(107, 1001, 1001, "/system.slice/httpd.service");
  // The path begins with "/user.slice/user-1001.slice", so a bare prefix test would take it for
  // the account's slice. The name has to end there or go on with a slash.
  tree.Add(108, 1001, 1001, "/user.slice/user-1001.slice2/session-9.scope");
  tree.Add(109, 1001, 1001, "/user.slice/user-1002.slice/session-4.scope");
  tree.Add(110, 1003, 1003, "/system.slice/httpd.service");
  tree.Add(111, 0, 0, "/system.slice/httpd.service");
  tree.Add(112, 999, 999, "/system.slice/httpd.service");
  tree.AddRaw(113, tree.tmpl(), strayCgroup);  // captured status: root
  // From here on the status text is made by hand. One uid is too few, while two are enough, as 120
  // shows with spaces in place of tabs; a field that is no number spoils the line.
  tree.AddRaw(114, fakeproc::StatusWith(tree.tmpl(), "Uid:\t1001"), strayCgroup);
  tree.AddRaw(115, fakeproc::StatusWith(tree.tmpl(), "Uid:\tx\t1001\t1001\t1001"), strayCgroup);
  tree.AddRaw(116, "Name:\tbash\nGid:\t0\t0\t0\t0\n", strayCgroup);
  tree.AddRaw(117, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(1001, 1001)), "");
  tree.AddRaw(118, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(1001, 1001)), "1:cpu:/\n");
  tree.AddRaw(119, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(1001, 1001)), hybrid);
  tree.AddRaw(120, fakeproc::StatusWith(tree.tmpl(), "Uid:   1001   1001"), "0::/user.slice\n");
  // 121 to 127 vary the saved uid. With real uid 0 the answer is 0 whatever the saved one is, but
  // 124, real 1001 and saved 0, still belongs to the account.
  tree.AddRaw(121, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(0, 1001, 0)), strayCgroup);
  tree.AddRaw(122, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(0, 1001, 1001)), strayCgroup);
  tree.AddRaw(123, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(1001, 1001, 1001)), strayCgroup);
  tree.AddRaw(124, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(1001, 1001, 0)), strayCgroup);
  tree.AddRaw(125, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(0, 1001, 1002)), strayCgroup);
  tree.AddRaw(126, fakeproc::StatusWith(tree.tmpl(), "Uid:\t0\t1001"), strayCgroup);
  tree.AddRaw(127, fakeproc::StatusWith(tree.tmpl(), "Uid:\t0\t1001\tx\t1001"), strayCgroup);

  placer::Placer p(dir.path(), mover, log, kSelf);
  // 999 is passed in although it is below the lowest uid that can be managed, so pid 112 shows
  // that it is dropped. 1003 is left out, which makes pid 110 unmanaged.
  p.SetUIDs({999, 1001, 1002});
  struct Case {
    int64_t pid;
    int64_t want;
    const char* name;
  } cases[] = {
      {0, 0, "pid 0"},
      {1, 0, "init"},
      {-5, 0, "negative pid"},
      {kSelf, 0, "ourselves"},
      {101, 1001, "set-user-id program run by the user: real uid"},
      {102, 1002, "effective uid managed"},
      {103, 1002, "effective wins when both are managed"},
      {104, 0, "the slice itself"},
      {105, 0, "a login scope below the slice"},
      {106, 0, "our scope below the slice"},
      {107, 1001, "system slice"},
      {108, 1001, "look-alike slice name"},
      {109, 1001, "another account's slice"},
      {110, 0, "unmanaged user"},
      {111, 0, "root"},
      {112, 0, "uid below 1000 is never managed"},
      {113, 0, "captured root status"},
      {114, 0, "one uid field"},
      {115, 0, "uid does not parse"},
      {116, 0, "no Uid line"},
      {117, 0, "no cgroup file"},
      {118, 0, "no unified entry"},
      {119, 1001, "hybrid host, root of the unified tree"},
      {120, 1001, "runs of spaces, parent of the slice"},
      {121, 0, "root borrowing the account's identity (seteuid)"},
      {122, 0, "root borrowing the account's identity (setreuid), or its set-user-id program run by root"},
      {123, 1001, "the account's own process"},
      {124, 1001, "root set-user-id program run by the account, dropped"},
      {125, 0, "real uid root, saved another account's"},
      {126, 0, "no saved uid: taken as the real one, root"},
      {127, 0, "saved uid does not parse"},
      {99999, 0, "vanished process"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Check(c.pid), c.want) << c.pid << ": " << c.name;
  // Check only judges; moving is left to Sweep and Handle.
  EXPECT_TRUE(mover.calls.empty());
}

// A line too long for the reader ends the reading, so a Uid line after it is not seen and the
// answer is 0. For pid 200 the Groups line has 8 + 65536 = 65544 characters. For pid 201 it is cut
// to 65535, or 65536 with its line feed, and the Uid line is still reached.
TEST_F(PlacerTest, OverlongStatusLineEndsReading) {
  std::string longLine = "Groups:\t" + std::string(64 * 1024, '1');
  std::string status = "Name:\tx\n" + longLine + "\nUid:\t1001\t1001\t1001\t1001\n";
  tree.AddRaw(200, status, "0::/system.slice/x.service\n");
  tree.AddRaw(201, "Name:\tx\n" + longLine.substr(0, 64 * 1024 - 1) + "\nUid:\t1001\t1001\t1001\t1001\n",
              "0::/system.slice/x.service\n");
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001});
  EXPECT_EQ(p.Check(200), 0);
  EXPECT_EQ(p.Check(201), 1001);
}

TEST_F(PlacerTest, SetUIDsReplacesAndFiltersSystemUsers) {
  placer::Placer p(dir.path(), mover, log, kSelf);
  EXPECT_FALSE(p.managed(1000));
  p.SetUIDs({0, 999, 1000});
  EXPECT_FALSE(p.managed(0));
  EXPECT_FALSE(p.managed(999));
  EXPECT_TRUE(p.managed(1000));
  // Each call replaces the whole set: 1000 was managed until now and is not in the new list.
  p.SetUIDs({1001});
  EXPECT_FALSE(p.managed(1000));
  EXPECT_TRUE(p.managed(1001));

  tree.Add(300, 1001, 1001, "/system.slice/x.service");
  EXPECT_EQ(p.Check(300), 1001);
  // With an empty set the process that was a stray a moment ago is nobody's, and a sweep finds
  // nothing to move.
  p.SetUIDs({});
  EXPECT_EQ(p.Check(300), 0);
  EXPECT_EQ(p.Sweep(base::Context::Background()), 0u);
  EXPECT_TRUE(mover.calls.empty());
}

// Only hosting accounts are placed: processes of nobody, systemd's dynamic
// users and user-namespace uids stay in their system services.
TEST_F(PlacerTest, OnlyHostingUIDsArePlaced) {
  struct Case {
    int64_t uid;
    bool hosting;
  };
  // The values sit on the edges: 999 and 1000 around the lower bound, 61184 and 65519 at the two
  // ends of systemd's dynamic range, 65534 for nobody and 65535 just above it. The last is 2^31,
  // one more than a signed 32-bit number holds.
  const Case cases[] = {{999, false},   {1000, true},   {60000, true}, {61184, false},
                        {65519, false}, {65534, false}, {65535, true}, {2147483648, false}};
  std::vector<int64_t> uids;
  int64_t pid = 500;
  for (const auto& c : cases) {
    uids.push_back(c.uid);
    tree.Add(pid++, c.uid, c.uid, "/system.slice/crond.service");
  }
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs(uids);
  // Starts again at 500 so that each case meets the pid it was given above: 500 for uid 999, 501
  // for 1000 and so on.
  pid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(placer::HostingUID(c.uid), c.hosting);
    EXPECT_EQ(p.managed(c.uid), c.hosting);
    EXPECT_EQ(p.Check(pid++), c.hosting ? c.uid : 0);
  }
  // All eight uids went into SetUIDs, yet only the three hosting ones lead to a move, of one
  // process each.
  EXPECT_EQ(p.Sweep(base::Context::Background()), 3u);
  std::set<int64_t> moved;
  for (const auto& [uid, pids] : mover.calls) moved.insert(uid);
  EXPECT_EQ(moved, (std::set<int64_t>{1000, 60000, 65535}));
}

// A tree with five strays, three of uid 1001 and two of 1002, created out of order so that the
// order of the moves cannot come from here. Beside them are processes to leave alone: 41 is
// already in its slice, 42 is root's, and kSelf is the placer.
class SweepTest : public PlacerTest {
 protected:
  void SetUp() override {
    for (int64_t pid : {25, 3, 1000}) tree.Add(pid, 1001, 1001, "/system.slice/httpd.service");
    for (int64_t pid : {40, 7}) tree.Add(pid, 1002, 1002, "/system.slice/sshd.service");
    tree.Add(41, 1001, 1001, "/user.slice/user-1001.slice/session-1.scope");
    tree.Add(42, 0, 0, "/system.slice/sshd.service");
    tree.Add(kSelf, 1001, 1001, "/system.slice/varnholt-lve.service");
    ::mkdir((dir.path() + "/self").c_str(), 0755);
    // As in a real procfs, some names are not pids, here the directory "self" and this file. A
    // sweep must pass over both.
    testutil::WriteFile(dir / "uptime", "1.00 2.00\n");
  }
};

TEST_F(SweepTest, OneMovePerAccount) {
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  EXPECT_EQ(p.Sweep(base::Context::Background()), 5u);
  using Call = std::pair<int64_t, std::vector<int64_t>>;
  // Within an account, pids come in the order of their names as text.
  std::vector<Call> want = {{1001, {1000, 25, 3}}, {1002, {40, 7}}};
  // As text "1000" sorts before "25" and "25" before "3", likewise "40" before "7". The log lines
  // below list the pids in the same order.
  EXPECT_EQ(mover.calls, want);
  EXPECT_EQ(p.MovedCount(), 5u);
  std::vector<std::string> wantLog = {
      "level=DEBUG msg=\"moved into slice\" uid=1001 pids=\"[1000 25 3]\"\n",
      "level=DEBUG msg=\"moved into slice\" uid=1002 pids=\"[40 7]\"\n",
  };
  EXPECT_EQ(lines.got, wantLog);
}

// One account's failure does not stop the other's move: both calls are made, but only the three
// pids of 1001 are counted, in the result and in MovedCount.
TEST_F(SweepTest, FailedMoveCountsNothingAndIsLogged) {
  mover.failFor = {1002};
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  EXPECT_EQ(p.Sweep(base::Context::Background()), 3u);
  EXPECT_EQ(mover.calls.size(), 2u);
  EXPECT_EQ(p.MovedCount(), 3u);
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[1], "level=WARN msg=\"move into slice failed\" uid=1002 pids=\"[40 7]\" err=\"scope busy\"\n");

  // The fake tree has not changed, so the same three are found and moved again, and the total goes
  // from 3 to 6.
  EXPECT_EQ(p.Sweep(base::Context::Background()), 3u);
  EXPECT_EQ(p.MovedCount(), 6u) << "the count only grows";
}

// When the root cannot be listed, the sweep returns 0 without calling the mover or logging
// anything.
TEST_F(SweepTest, UnlistableProcMovesNothing) {
  placer::Placer p(dir.path() + "/missing", mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  EXPECT_EQ(p.Sweep(base::Context::Background()), 0u);
  EXPECT_TRUE(mover.calls.empty());
  EXPECT_TRUE(lines.got.empty());
}

// Handle judges one pid as Check does and moves it at once, in a call with just that pid. A failed
// move leaves the count at 1.
TEST_F(SweepTest, HandleMovesOneProcess) {
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  p.Handle(base::Context::Background(), 41);  // already inside
  p.Handle(base::Context::Background(), 42);  // root
  EXPECT_TRUE(mover.calls.empty());
  p.Handle(base::Context::Background(), 7);
  using Call = std::pair<int64_t, std::vector<int64_t>>;
  EXPECT_EQ(mover.calls, (std::vector<Call>{{1002, {7}}}));
  EXPECT_EQ(p.MovedCount(), 1u);
  mover.failFor = {1001};
  p.Handle(base::Context::Background(), 25);
  EXPECT_EQ(p.MovedCount(), 1u);
}

// A successful move is logged at debug level, so a logger at info level drops the line. The moves
// themselves are made and counted as before.
TEST_F(SweepTest, InfoLoggerHidesMoves) {
  std::vector<std::string> got;
  base::Logger info(base::Level::kInfo, [&](std::string_view l) { got.emplace_back(l); });
  placer::Placer p(dir.path(), mover, info, kSelf);
  p.SetUIDs({1001});
  EXPECT_EQ(p.Sweep(base::Context::Background()), 3u);
  EXPECT_TRUE(got.empty());
}

// On the host's procfs, with processes whose real, effective and saved uids
// are set: the sweep's check and the event path judge alike, as the kernel
// shows the uids.
TEST(PlacerOnProcfs, EventPathAgreesWithStatus) {
  LVE_NEEDS(::geteuid() == 0, "needs root to set the uids of child processes");
  std::string_view own;
  std::string text = testutil::ReadFileOrDie("/proc/self/cgroup");
  // Children inherit this process's cgroup. Inside the slice of 1001 or 1002 they would be no
  // strays, and the expected answers would not hold.
  if (placer::parseCgroup(text, &own) && (placer::insideSlice(own, 1001) || placer::insideSlice(own, 1002)))
    GTEST_SKIP() << "this test runs inside an account's slice";
  struct Case {
    uid_t real, effective, saved;
    int64_t want;
    const char* name;
    bool setreuid = false;  // by setreuid(-1, effective): the saved uid follows
  } cases[] = {
      {1001, 1001, 1001, 1001, "both managed and equal"},
      {0, 1002, 1002, 0, "root borrowing the account's identity by setreuid", true},
      {0, 1002, 0, 0, "root borrowing the account's identity by seteuid"},
      {1001, 0, 0, 1001, "set-user-id root program run by the user: real uid"},
      {1001, 1002, 0, 1002, "effective wins"},
      {1003, 1003, 0, 0, "unmanaged user"},
      {0, 0, 0, 0, "root"},
  };
  RecordingMover mover;
  placer::Placer p("/proc", mover, base::NopLogger());
  p.SetUIDs({1001, 1002});
  for (const auto& c : cases) {
    // The child writes one byte once its uids are set and then sleeps, so the parent does not look
    // at /proc too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Starting from root, setreuid(-1, 1002) leaves 0 1002 1002, since the saved uid follows an
      // effective uid that differs from the real one. setresuid sets the three directly.
      if (c.setreuid ? ::setreuid(static_cast<uid_t>(-1), c.effective) != 0
                     : ::setresuid(c.real, c.effective, c.saved) != 0)
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char x;
    ::close(ready[1]);
    // Returns 1 when the uids are in place and 0, the end of the pipe, when the child left without
    // writing. The end only shows because the parent closed its own write end first; otherwise
    // this would wait for ever.
    ssize_t n = ::read(ready[0], &x, 1);
    ::close(ready[0]);
    if (n != 1) {
      // The child could not take the uids: a kernel or a container that
      // denies setuid calls even to root.
      ::waitpid(pid, nullptr, 0);
      GTEST_SKIP() << "setting the uids of a child was refused: " << c.name;
    }
    // The kernel shows the uids the case names.
    int64_t real, effective, saved;
    ASSERT_TRUE(placer::parseUIDs(testutil::ReadFileOrDie("/proc/" + std::to_string(pid) + "/status"), &real,
                                  &effective, &saved))
        << c.name;
    EXPECT_EQ(real, c.real) << c.name;
    EXPECT_EQ(effective, c.effective) << c.name;
    EXPECT_EQ(saved, c.saved) << c.name;
    // This test runs outside any account slice: each managed child is a stray.
    EXPECT_EQ(p.Check(pid), c.want) << c.name;
    // The mover is shared by all cases, so calls of an earlier one must go before Handle is
    // judged. Handle has to agree with Check: no call for 0, else one call for that uid.
    mover.calls.clear();
    p.Handle(base::Context::Background(), pid);
    if (c.want == 0) {
      EXPECT_TRUE(mover.calls.empty()) << c.name;
    } else {
      ASSERT_EQ(mover.calls.size(), 1u) << c.name;
      EXPECT_EQ(mover.calls[0].first, c.want) << c.name;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace

namespace {

// The sweep's shortcut against the full check: with the slices' listings,
// a process owned by a managed uid and listed in that uid's slice is not
// read; every other one is judged from its files as without them.
TEST_F(PlacerTest, ListedShortcutAgreesWithFullCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fake pid directories";
  const std::string inside1001 = "/user.slice/user-1001.slice/session-1.scope";
  const std::string inside1002 = "/user.slice/user-1002.slice/session-2.scope";
  const std::string stray = "/system.slice/httpd.service";
  struct Case {
    // owner is the owner given to the pid's directory, the same as effective in each case, as on a
    // real procfs. It is what the shortcut goes by before any file is read.
    int64_t pid, real, effective, saved, owner;
    std::string cgroup;
    int64_t listedIn;  // the slice whose walk listed it (0: none)
    // full is the answer of Check without listings, listed the one with them. They differ only for
    // 212, whose files say stray while the older listing still has it in the slice. 204 is listed
    // too, but in the slice of 1002 while its owner is 1001, so its files are read.
    int64_t full, listed;
    const char* name;
  } cases[] = {
      {201, 1001, 1001, 1001, 1001, inside1001, 1001, 0, 0, "the account's process in its slice"},
      {202, 1001, 1001, 1001, 1001, stray, 0, 1001, 1001, "a stray, listed nowhere"},
      {203, 1001, 1001, 1001, 1001, inside1001, 0, 0, 0, "came into the slice after the listing"},
      {204, 1001, 1001, 1001, 1001, inside1002, 1002, 1001, 1001, "in the wrong account's slice"},
      {205, 1001, 0, 0, 0, stray, 0, 1001, 1001, "set-user-id root program run by the account"},
      {206, 1001, 0, 0, 0, inside1001, 1001, 0, 0, "set-user-id root program, in the slice"},
      {207, 0, 1001, 0, 1001, stray, 0, 0, 0, "root borrowing the account's uid, outside"},
      {208, 0, 1001, 0, 1001, inside1001, 1001, 0, 0, "root borrowing the account's uid, listed"},
      // Real uid 0: root's, so never moved (root can take its uid back).
      {209, 0, 1002, 1002, 1002, stray, 0, 0, 0, "the account's set-user-id program run by root"},
      {210, 1001, 1003, 1003, 1003, stray, 1003, 1001, 1001, "effective uid unmanaged: real one decides"},
      {211, 1001, 999, 999, 999, inside1001, 0, 0, 0, "owner below 1000"},
      {212, 1001, 1001, 1001, 1001, stray, 1001, 1001, 0, "left its slice after the listing"},
  };
  cgroup::Membership m;
  std::map<int64_t, std::vector<int64_t>> lists;
  for (const auto& c : cases) {
    tree.AddRaw(c.pid, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(c.real, c.effective, c.saved)),
                fakeproc::Cgroup(c.cgroup));
    ASSERT_TRUE(tree.Own(c.pid, c.owner));
    if (c.listedIn != 0) lists[c.listedIn].push_back(c.pid);
  }
  // Set takes the whole list of a uid at once, which is why the pids are grouped by slice first. A
  // second Set for the same uid replaces the list, as the one for 1001 below does.
  for (auto& [uid, pids] : lists) m.Set(uid, pids, {}, 0);
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  for (const auto& c : cases) {
    EXPECT_EQ(p.Check(c.pid), c.full) << c.pid << ": " << c.name;
    EXPECT_EQ(p.Check(c.pid, &m), c.listed) << c.pid << ": " << c.name;
  }
  // The one case apart, a process that left its slice between the walk and
  // the check, is found by the next sweep, whose walk no longer lists it.
  m.Set(1001, {201, 206, 208}, {}, 0);
  for (const auto& c : cases) EXPECT_EQ(p.Check(c.pid, &m), c.full) << c.pid << ": " << c.name;
  // Both sweeps find 202, 204, 205, 210 and 212, all strays of uid 1001. As the fake mover changes
  // nothing, it does not matter which of the two runs first.
  EXPECT_EQ(p.Sweep(base::Context::Background(), &m), p.Sweep(base::Context::Background()));
  ASSERT_EQ(mover.calls.size(), 2u);  // one account's strays, in each sweep
  EXPECT_EQ(mover.calls[0], mover.calls[1]);
}

// What was handed to the mover is kept for the tick, failed moves too, so
// that the slices touched are walked again; beyond what is kept, all are.
TEST_F(SweepTest, MovesAreKeptForTheTick) {
  mover.failFor = {1002};
  placer::Placer p(dir.path(), mover, log, kSelf);
  p.SetUIDs({1001, 1002});
  p.Sweep(base::Context::Background());
  placer::Placer::Moves got = p.TakeMoves();
  using Move = std::pair<int64_t, int64_t>;
  // Pairs of uid and pid, in the order they were handed over. Those of 1002 are there although
  // their move failed.
  EXPECT_EQ(got.pids, (std::vector<Move>{{1001, 1000}, {1001, 25}, {1001, 3}, {1002, 40}, {1002, 7}}));
  EXPECT_FALSE(got.overflow);
  // Taking the moves empties the store, so each is reported once.
  EXPECT_TRUE(p.TakeMoves().pids.empty());
  // Pid 25 stays a stray, so each call adds an entry, repeats included. The first 4096 are kept;
  // the last one is dropped and sets overflow.
  for (int i = 0; i < 4097; i++) p.Handle(base::Context::Background(), 25);
  got = p.TakeMoves();
  EXPECT_EQ(got.pids.size(), 4096u);
  EXPECT_TRUE(got.overflow);
}

// On the host's procfs: a process's directory is owned by its effective
// uid whether it is dumpable or not (only the files inside go to root), so
// a listed process owned by a managed uid is settled without its files.
TEST(PlacerOnProcfs, DirectoryOwnerIsTheEffectiveUID) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the uids of child processes";
  // Covers managed and root effective uids, with the flag on and off, since it decides who owns
  // the files inside the directory.
  struct Case {
    uid_t real, effective, saved;
    bool dumpable;
  } cases[] = {
      {1001, 1001, 1001, true}, {1001, 1001, 1001, false}, {0, 1002, 1002, false},
      {1001, 0, 0, true},       {1001, 0, 0, false},       {0, 1001, 0, false},
  };
  RecordingMover mover;
  placer::Placer p("/proc", mover, base::NopLogger());
  p.SetUIDs({1001, 1002});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.real) + " " + std::to_string(c.effective) + (c.dumpable ? " dumpable" : ""));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The uids come first: a change of the effective uid resets the dumpable flag, so a value
      // set before it would be lost.
      if (::setresuid(c.real, c.effective, c.saved) != 0) ::_exit(1);
      ::prctl(PR_SET_DUMPABLE, c.dumpable ? 1 : 0);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    struct stat st;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.effective);
    // Listed in the slice of its effective uid (which it is not in): the
    // shortcut answers 0 exactly when that uid is managed.
    cgroup::Membership m;
    m.Set(c.effective, {pid}, {}, 0);
    // With effective uid 1001 or 1002 the directory's owner matches the listing, and the answer is
    // 0 without a look at the cgroup. With effective uid 0 the owner is not managed, so the
    // listing must make no difference and the full check decides.
    EXPECT_EQ(p.Check(pid, &m), c.effective >= 1000 ? 0 : p.Check(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
