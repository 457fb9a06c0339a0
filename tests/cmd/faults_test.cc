// The fault snapshot file (its bound, torn lines, mode) and the `faults`
// command's output.
#include "cmd/faults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/faultlog.h"
#include "daemon_harness.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// Epoch seconds go in the first field and the other three stay zero, so times built here compare
// equal whenever their seconds do.
base::Time UTC(int64_t sec) { return base::Time{sec, 0, 0, 0}; }
// The expected blocks print this instant as 13:00, because the fixture sets a zone one hour ahead
// of UTC.
constexpr int64_t kNoon = 1714564800;  // 2024-05-01T12:00:00Z

// Sample with a limit for CPU, memory, tasks and entry processes but none for IO or IOPS, so both
// finite limits and ∞ get printed. The second process carries an escape, a bell and a tab in its
// command, and SinceStart, which puts the star after its CPU figure.
sampler::Snapshot Alice(int64_t at) {
  // Sizes are chosen to print neatly: 1572864 is 1.5 * 1048576, shown as 1.5M. The shifts are done
  // in int, so 512 << 20 fits, while 2048 << 20 would pass the 32-bit maximum.
  return {.At = UTC(at),
          .Account = "alice",
          .UID = 1001,
          .Faults = {.CPU = 1, .Mem = 3},
          .Usage = {.CPU = 98.5, .Mem = 512 << 20, .EP = 3, .NProc = 40, .IO = 1572864, .IOPS = 30},
          .Limits = {.CPUPercent = 100, .MemoryMB = 512, .Tasks = 100, .EntryProcs = 5},
          .Interval = 5,
          .Procs = {{.PID = 4242, .Cmd = "php-fpm: pool alice", .CPU = 80.1, .RSS = 120 << 20, .State = "R"},
                    {.PID = 4300,
                     .Cmd = "evil\x1b]0;title\x07 x\ty",
                     .CPU = 12,
                     .SinceStart = true,
                     .RSS = 1572864,
                     .State = "S"}}};
}

// The opposite of Alice: no usage and no limits, so the report has to print zeros against ∞. The
// fractional interval checks that 2.5 is not rounded, and the zero RSS that it prints as 0B.
sampler::Snapshot Bob(int64_t at) {
  return {.At = UTC(at),
          .Account = "bob",
          .UID = 1002,
          .Faults = {.OOM = 1},
          .Interval = 2.5,
          .Procs = {{.PID = 77, .Cmd = "[kworker]", .CPU = 0.5, .RSS = 0, .State = "Z"}}};
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// stray special bit also breaks a comparison with 0600.
mode_t Mode(const std::string& path) {
  // Zeroed because the result of stat is not checked: on failure the mode reads as 0, which cannot
  // pass for 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FaultLog, DocumentsReadBackAsWritten) {
  for (const auto& s : {Alice(kNoon), Bob(kNoon + 1)}) {
    std::string line = cmd::EncodeSnapshot(s);
    // The log separates snapshots by newline, so a raw newline inside a document would split it in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = cmd::DecodeSnapshot(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(cmd::EncodeSnapshot(*back), line);
    // Comparing encodings alone would miss a process field that the encoder leaves out, since it
    // would be absent from both strings. Comparing the decoded processes with the originals
    // catches that.
    EXPECT_EQ(back->Procs, s.Procs);
  }
}

TEST(FaultLog, TornLastLineIsSkippedAndTheNextAppendStartsAFreshLine) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  std::string a = cmd::EncodeSnapshot(Alice(kNoon)), b = cmd::EncodeSnapshot(Bob(kNoon + 60));
  // The fragment has no closing newline, as a write cut short leaves it.
  testutil::WriteFile(path, a + "\n" + b.substr(0, b.size() / 2));  // killed in mid-write
  auto read = cmd::ReadFaultLog(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].line, a);

  // The append has to end the torn line first. Written straight after the fragment, b would become
  // part of an unreadable line and be lost as well.
  ASSERT_TRUE(cmd::AppendFaultLog(path, {b}));
  read = cmd::ReadFaultLog(path);
  ASSERT_TRUE(read);
  // The fragment is now a finished line in the middle of the file and still has to be skipped,
  // without hiding what follows it.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].line, b);
  // The damaged bytes stay in place: appending adds a newline but does not repair or cut the file.
  EXPECT_EQ(testutil::ReadFileOrDie(path), a + "\n" + b.substr(0, b.size() / 2) + "\n" + b + "\n");
}

TEST(FaultLog, CreatedAndKeptPrivate) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  // With the mask cleared, the 0600 below must come from the code itself. An inherited mask of 077
  // would turn even a 0666 create into 0600 and hide a mistake.
  mode_t old = ::umask(0);
  ASSERT_TRUE(cmd::AppendFaultLog(path, {cmd::EncodeSnapshot(Alice(kNoon))}));
  ::umask(old);
  EXPECT_EQ(Mode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The file was widened to 0644 just before, so this append has to narrow an existing file, not
  // only create new ones correctly.
  ASSERT_TRUE(cmd::AppendFaultLog(path, {cmd::EncodeSnapshot(Alice(kNoon + 60))}));
  EXPECT_EQ(Mode(path), 0600u);
  // A link planted at the path is not followed.
  fs::remove(path);
  // The target does not exist, so an open that followed the link could create it; the check after
  // the append looks for exactly that.
  fs::create_symlink(dir / "elsewhere", path);
  EXPECT_FALSE(cmd::AppendFaultLog(path, {cmd::EncodeSnapshot(Alice(kNoon))}));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Appends far beyond the bound, in single lines and in a batch that does not
// fit: the two files never hold more than 8 MiB, each at most half, and the
// newest snapshots are the ones kept.
TEST(FaultLog, RotatesAtTheBoundKeepingTheNewest) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  sampler::Snapshot s = Alice(kNoon);
  // Ten commands of 256 characters make each line larger than 2560 bytes, so the bound is reached
  // with fewer appends.
  s.Procs.assign(10, {.PID = 1, .Cmd = std::string(256, 'c'), .CPU = 1, .RSS = 1, .State = "R"});
  int64_t n = 0;
  // Each call moves the clock on by one second, which gives every line its own place in the
  // sequence. The lines must all encode to the same length, as the size arithmetic below depends
  // on it.
  auto line = [&] {
    s.At = UTC(kNoon + n++);
    return cmd::EncodeSnapshot(s);
  };
  // The extra byte is the newline. This call also uses up the first second, kNoon, for a line that
  // is measured but not stored.
  const size_t lineSize = line().size() + 1;
  // Rounded down to the whole lines that fit in one file.
  const size_t perHalf = cmd::kFaultLogHalf / lineSize;
  // Ten lines more than one file holds, so the single appends must rotate on the way.
  for (size_t i = 0; i < perHalf + 10; i++) ASSERT_TRUE(cmd::AppendFaultLog(path, {line()}));
  std::vector<std::string> batch;
  // One and a half files' worth: if 1000 lines fit, the batch has 1500, so no single file can take
  // it and the append must spread it over a rotation.
  for (size_t i = 0; i < perHalf * 3 / 2; i++) batch.push_back(line());
  ASSERT_TRUE(cmd::AppendFaultLog(path, batch));
  uint64_t cur = fs::file_size(path), old = fs::file_size(path + ".1");
  EXPECT_LE(cur, cmd::kFaultLogHalf);
  EXPECT_LE(old, cmd::kFaultLogHalf);
  EXPECT_GT(cur + old, cmd::kFaultLogHalf);  // the older half is kept, not dropped
  auto read = cmd::ReadFaultLog(path);
  ASSERT_TRUE(read);
  // Every byte in the two files belongs to a line that was read back, so rotation has neither torn
  // a line nor left one that the reader skips.
  EXPECT_EQ(read->size() * lineSize, cur + old);
  // The counter is raised after use, so the last line issued carries n - 1.
  EXPECT_EQ(read->back().snap.At, UTC(kNoon + n - 1));  // the newest is there
  // Steps of exactly one second prove the order is oldest first, with no gap or repeat where the
  // rotated file meets the current one.
  for (size_t i = 1; i < read->size(); i++) ASSERT_EQ((*read)[i].snap.At.sec, (*read)[i - 1].snap.At.sec + 1);
}

using testutil::ZoneGuard;

struct Outcome {
  base::Status st;
  // Stays at -1 when the command does not set an exit code, which tells that apart from an
  // explicit 0.
  int exit = -1;
  std::string out, err;
};

// Gives each test its own config and state directory, then runs the command in-process with a
// chosen user id and a fixed clock.
class FaultsCommand : public ::testing::Test {
 protected:
  FaultsCommand() {
    testutil::WriteFile(dir / "agent.json",
                        R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":")" +
                            std::string(dir / "state") + R"("}})");
    // Only carol is managed here. Alice and bob are known to the command through their stored
    // snapshots alone, and carol is the managed account that has none.
    testutil::WriteFile(dir / "state/lve-state.json",
                        R"({"desired":{"enabled":true,"accounts":[{"username":"carol","uid":1003,"limits":{}}]}})");
  }
  Outcome Run(std::vector<std::string> args, uid_t euid = 0) {
    // The config flag goes in front, so a test's own flags and account name follow it.
    args.insert(args.begin(), {"-config", dir / "agent.json"});
    std::ostringstream out, err;
    Outcome o;
    // The clock stands at 13:00:00 UTC, one hour after kNoon; every -since window in these tests
    // counts back from there.
    cmd::FaultsEnv env{[euid] { return euid; }, [] { return UTC(kNoon + 3600); }};
    o.st = cmd::Faults(args, out, err, &o.exit, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  void Store(const std::vector<sampler::Snapshot>& snaps) {
    std::vector<std::string> lines;
    for (const auto& s : snaps) lines.push_back(cmd::EncodeSnapshot(s));
    // A failed assertion leaves only this helper, not the calling test, which would go on without
    // the snapshots.
    ASSERT_TRUE(cmd::AppendFaultLog(dir / "state/lve-faults.jsonl", lines));
  }
  testutil::TempDir dir;
  // POSIX zone strings count west as positive, so CET-1 is one hour east of UTC. It names no
  // summer time, hence +01:00 even in May.
  ZoneGuard zone{"CET-1"};
};

// Columns are as wide as their widest cell, a count follows a fault only when it is above one, and
// the star note appears because one process is marked.
const char kAliceBlock[] =
    "2024-05-01T13:00:05+01:00  alice (uid 1001)  faults: cpu, mem(3)\n"
    "  cpu 98.5% of 100% · mem 512M of 512M · ep 3 of 5 · nproc 40 of 100 · io 1.5M/s of ∞ · iops 30 of ∞\n"
    "   PID   CPU%   RSS  S  COMMAND\n"
    "  4242   80.1  120M  R  php-fpm: pool alice\n"
    "  4300  12.0*  1.5M  S  evil\\x1b]0;title\\a x\\ty\n"
    "  CPU% over the 5s before the sample; * average since the process started (no reading before)\n"
    "\n";
// Narrower columns than Alice's, and no star note, as no process here is marked SinceStart.
const char kBobBlock[] = "2024-05-01T13:10:00+01:00  bob (uid 1002)  faults: oom\n"
                         "  cpu 0.0% of ∞ · mem 0B of ∞ · ep 0 of ∞ · nproc 0 of ∞ · io 0B/s of ∞ · iops 0 of ∞\n"
                         "  PID  CPU%  RSS  S  COMMAND\n"
                         "   77   0.5   0B  Z  [kworker]\n"
                         "  CPU% over the 2.5s before the sample\n"
                         "\n";

TEST_F(FaultsCommand, NewestFirstWithControlCharactersEscaped) {
  Store({Alice(kNoon + 5 - 7200), Alice(kNoon + 5), Bob(kNoon + 600)});
  Outcome o = Run({});
  ASSERT_TRUE(o.st) << o.st.error().message();
  std::string older = kAliceBlock;
  // The timestamp with its offset is 25 characters long; the rest of the older block is identical.
  older.replace(0, 25, "2024-05-01T11:00:05+01:00");
  EXPECT_EQ(o.out, std::string(kBobBlock) + kAliceBlock + older);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
}

TEST_F(FaultsCommand, SinceAccountAndJSON) {
  Store({Alice(kNoon + 5 - 7200), Alice(kNoon + 5), Bob(kNoon + 600)});
  // The window opens at 12:00:00 UTC, so the snapshot at 12:00:05 is in, the one two hours earlier
  // is out, and the name drops bob.
  EXPECT_EQ(Run({"-since", "1h", "alice"}).out, kAliceBlock);
  // Fifty minutes back is 12:10:00, exactly bob's time, so the start of the window is inclusive.
  EXPECT_EQ(Run({"-since", "50m"}).out, kBobBlock);
  EXPECT_EQ(Run({"-since", "1h30m", "-json"}).out,
            cmd::EncodeSnapshot(Bob(kNoon + 600)) + "\n" + cmd::EncodeSnapshot(Alice(kNoon + 5)) + "\n");
  // A managed account without snapshots, and none in the window.
  Outcome none = Run({"carol"});
  EXPECT_TRUE(none.st);
  EXPECT_EQ(none.out, "no fault snapshots\n");
  EXPECT_EQ(Run({"-since", "10m"}).out, "no fault snapshots\n");
  Outcome json = Run({"-json", "-since", "10m"});
  // With -json the notice goes to the error stream, so a program reading the output gets documents
  // or nothing.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "no fault snapshots\n");
}

TEST_F(FaultsCommand, NoFileUnknownAccountBadFlagsAndNotRoot) {
  Outcome empty = Run({});
  EXPECT_TRUE(empty.st);
  EXPECT_EQ(empty.out, "no fault snapshots\n");
  EXPECT_EQ(empty.exit, -1);

  Outcome unknown = Run({"mallory\x1b[2J"});
  ASSERT_FALSE(unknown.st);
  // The name is echoed with its escape byte spelled out, so an argument cannot drive the terminal
  // through the error text.
  EXPECT_EQ(unknown.st.error().message(),
            "account mallory\\x1b[2J is not managed on this node and has no fault snapshots");

  Outcome bad = Run({"-since", "yesterday"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_NE(bad.err.find("invalid value \"yesterday\" for flag -since"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("-since"), std::string::npos);

  Outcome help = Run({"-h"});
  EXPECT_EQ(help.exit, 0);
  for (const char* flag : {"-config", "-json", "-since"}) EXPECT_NE(help.err.find(flag), std::string::npos) << flag;

  Outcome user = Run({}, 1000);
  ASSERT_FALSE(user.st);
  EXPECT_EQ(user.st.error().message(),
            "faults must be run as root: the snapshots hold command lines, which can carry secrets");
}

// The daemon's tick hands the sampler's snapshots to the file, and the
// metrics file shows when each account had its last one.
TEST(DaemonFaults, TickAppendsSnapshotsAndMetricsShowTheLast) {
  testutil::TempDir dir;
  samplertest::FakeHost host;
  auto cfg = std::make_shared<config::Config>();
  cfg->LVE.StateDir = dir / "state";
  cfg->LVE.CgroupRoot = host.reader().Root;
  cfg->LVE.ProcRoot = host.procRoot();
  cfg->LVE.DisablePlacement = true;
  cfg->MetricsFile = dir / "lve.prom";
  // The config is built by hand rather than loaded, so the remaining defaults are filled in here,
  // after the fields above are set.
  cfg->Defaults();
  testutil::WriteFile(dir / "state/lve-state.json", R"({"desired":{"enabled":true,"accounts":[)"
                                                    R"({"username":"alice","uid":1001,"limits":{"cpu_percent":50}},)"
                                                    R"({"username":"bob","uid":1002,"limits":{"cpu_percent":50}}]}})");
  sampler::Sampler sampler(host.reader(), host.procRoot(), samplertest::At(0));
  daemontest::NopMover mover;
  placer::Placer placer(host.procRoot(), mover, base::NopLogger());
  daemontest::Systemctl systemctl;
  cmd::DaemonDeps deps;
  deps.systemctl = systemctl.Fn();
  deps.statusPath = dir / "run/lve-status.json";
  cmd::Daemon d(cfg, base::NopLogger(), nullptr, &sampler, &placer, nullptr, deps);
  d.loadState();
  // Starting counters for both accounts; the second tick is judged by how far they have moved.
  host.Set(1001, {.usec = 0, .mem = 1 << 20, .pids = 1});
  host.Set(1002, {.usec = 0, .mem = 1 << 20, .pids = 1});
  host.Proc(1001, 300, "php-fpm", 1);
  base::Context ctx = base::Context::Background();
  d.tick(ctx, samplertest::At(1));
  // No fault has happened yet, and a tick without snapshots must not create the file.
  EXPECT_FALSE(fs::exists(d.faultLogPath()));
  // Both accounts burn 2.5 s of CPU in 5 s, exactly their 50% limit, but only alice's throttle
  // counter rises. The fault follows that counter, not the usage.
  host.Set(1001, {.usec = 2500000, .throttled = 1, .mem = 1 << 20, .pids = 1});
  host.Set(1002, {.usec = 2500000, .mem = 1 << 20, .pids = 1});
  d.tick(ctx, samplertest::At(6));
  auto read = cmd::ReadFaultLog(d.faultLogPath());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].snap.Account, "alice");
  EXPECT_EQ((*read)[0].snap.Faults, (report::Faults{.CPU = 1}));
  ASSERT_EQ((*read)[0].snap.Procs.size(), 1u);
  EXPECT_EQ((*read)[0].snap.Procs[0].PID, 300);
  EXPECT_EQ(Mode(d.faultLogPath()), 0600u);
  std::string metrics = testutil::ReadFileOrDie(dir / "lve.prom");
  // The leading newline ties the match to the start of a line. The value is kNoon + 6, the time of
  // the second tick.
  EXPECT_NE(
      metrics.find("\nvarnholt_lve_last_fault_snapshot_timestamp_seconds{account=\"alice\",uid=\"1001\"} 1714564806\n"),
      std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("last_fault_snapshot_timestamp_seconds{account=\"bob\""), std::string::npos);
}

TEST(FaultsEntry, TheWordIsDispatchedAndTheUsageLineStays) {
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Main({"faults", "-h"}, out, err), 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(err.str().rfind("Usage of faults:", 0), 0u) << err.str();
  std::ostringstream out2, err2;
  testutil::TempDir dir;
  EXPECT_EQ(cmd::Main({"faults", "-config", dir / "none.json"}, out2, err2), 1);
  // Root gets as far as opening the missing config, while other users are refused before that;
  // both end in exit code 1.
  if (::geteuid() == 0)
    EXPECT_EQ(err2.str(), "varnholt-lve: open " + (dir / "none.json") + ": no such file or directory\n");
  else
    EXPECT_EQ(err2.str().rfind("varnholt-lve: faults must be run as root", 0), 0u) << err2.str();
  std::ostringstream out3, err3;
  // A near miss of the command word must fall through to the usage line, not be taken as an
  // abbreviation.
  EXPECT_EQ(cmd::Main({"fault"}, out3, err3), 2);
  EXPECT_EQ(err3.str(), "usage: varnholt-lve run|status|sweep|version [-config path]\n");
}

// Units add up, so 1h30m is 3600 + 1800 = 5400. A missing unit or number, a sign, a fraction,
// weeks and trailing space are all refused.
TEST(ParseSince, Durations) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {{"90s", true, 90},     {"15m", true, 900}, {"2h", true, 7200}, {"1d", true, 86400},
               {"1h30m", true, 5400}, {"", false, 0},     {"10", false, 0},   {"m", false, 0},
               {"-5m", false, 0},     {"1.5h", false, 0}, {"5w", false, 0},   {"1h ", false, 0}};
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(cmd::ParseSince(c.text, &got), c.ok) << c.text;
    // The output value is compared only on success; nothing is required of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
