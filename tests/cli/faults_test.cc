// The `faults` command's output.
#include "cli/faults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../store/snapshots.h"
#include "cli/commands.h"
#include "store/faultlog.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using snaptest::Alice;
using snaptest::Bob;
using snaptest::kNoon;
using snaptest::UTC;

using testutil::ZoneGuard;

// Runs the `faults` command in process against a temporary state directory and compares what it
// prints with exact strings. The fixture writes the config and state files, Store appends encoded
// snapshots to the fault log, and Run calls the command with a fixed clock and a chosen user id
// and returns an Outcome. A test therefore stores first and runs afterwards, as often as it likes
// over the same log. The last two tests bypass the fixture and call the program's entry point and
// the duration parser directly.
struct Outcome {
  base::Status st;
  // Stays -1 unless the command sets it, which tells a normal run from an early exit: 2 for a bad
  // flag, 0 for -h.
  int exit = -1;
  std::string out, err;
};

class FaultsCommand : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so dir is usable here although it is declared
  // further down.
  FaultsCommand() {
    testutil::WriteFile(dir / "agent.json",
                        R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":")" +
                            std::string(dir / "state") + R"("}})");
    // Makes carol a managed account; without this entry, asking for her would give the
    // unknown-account error instead of an empty result.
    testutil::WriteFile(dir / "state/lve-state.json",
                        R"({"desired":{"enabled":true,"accounts":[{"username":"carol","uid":1003,"limits":{}}]}})");
  }
  Outcome Run(std::vector<std::string> args, uid_t euid = 0) {
    args.insert(args.begin(), {"-config", dir / "agent.json"});
    std::ostringstream out, err;
    Outcome o;
    // The clock stands one hour past kNoon, so "-since 1h" reaches back exactly to kNoon. Passing
    // the user id in lets the root check be tested under any real user.
    cli::FaultsEnv env{[euid] { return euid; }, [] { return UTC(kNoon + 3600); }};
    o.st = cli::Faults(args, out, err, &o.exit, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  // Returns void because ASSERT_TRUE needs it; a failed append leaves only this function, and the
  // calling test carries on.
  void Store(const std::vector<sampler::Snapshot>& snaps) {
    std::vector<std::string> lines;
    for (const auto& s : snaps) lines.push_back(store::EncodeSnapshot(s));
    ASSERT_TRUE(store::AppendFaultLog(dir / "state/lve-faults.jsonl", lines));
  }
  testutil::TempDir dir;
  // POSIX zone strings count westward, so "CET-1" is one hour east of UTC, without summer time:
  // kNoon prints as 13:00:00+01:00.
  ZoneGuard zone{"CET-1"};
};

// The doubled backslashes are literal text in the expected output: the process title's control
// characters must arrive as \x1b, \a and \t. The closing empty line lets blocks be joined as they
// are.
const char kAliceBlock[] =
    "2024-05-01T13:00:05+01:00  alice (uid 1001)  faults: cpu, mem(3)\n"
    "  cpu 98.5% of 100% · mem 512M of 512M · ep 3 of 5 · nproc 40 of 100 · io 1.5M/s of ∞ · iops 30 of ∞\n"
    "  throttled 2.4s in the 5s before the sample, in 48.5% of periods\n"
    "   PID   CPU%   RSS  S  COMMAND\n"
    "  4242   80.1  120M  R  php-fpm: pool alice\n"
    "  4300  12.0*  1.5M  S  evil\\x1b]0;title\\a x\\ty\n"
    "  CPU% over the 5s before the sample; * average since the process started (no reading before)\n"
    "\n";
// Bob's block has no throttling line, and its process columns are narrower than Alice's because
// widths are fitted to each snapshot.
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
  // The timestamp is 25 characters long; 7200 seconds earlier turns 13:00:05 into 11:00:05, and
  // the rest of the block is identical.
  older.replace(0, 25, "2024-05-01T11:00:05+01:00");
  EXPECT_EQ(o.out, std::string(kBobBlock) + kAliceBlock + older);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
}

TEST_F(FaultsCommand, SinceAccountAndJSON) {
  Store({Alice(kNoon + 5 - 7200), Alice(kNoon + 5), Bob(kNoon + 600)});
  EXPECT_EQ(Run({"-since", "1h", "alice"}).out, kAliceBlock);
  // The start of the span is inclusive: 50 minutes before now is kNoon + 600, exactly Bob's time.
  EXPECT_EQ(Run({"-since", "50m"}).out, kBobBlock);
  EXPECT_EQ(Run({"-since", "1h30m", "-json"}).out,
            store::EncodeSnapshot(Bob(kNoon + 600)) + "\n" + store::EncodeSnapshot(Alice(kNoon + 5)) + "\n");
  // A managed account without snapshots, and none in the window.
  Outcome none = Run({"carol"});
  EXPECT_TRUE(none.st);
  EXPECT_EQ(none.out, "no fault snapshots\n");
  EXPECT_EQ(Run({"-since", "10m"}).out, "no fault snapshots\n");
  Outcome json = Run({"-json", "-since", "10m"});
  // With -json the notice moves to standard error, so a program reading standard output gets no
  // stray text.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "no fault snapshots\n");
}

// -at: the snapshot nearest the time first, then the others by distance,
// and the bounds searched said (on standard error for JSON readers).
TEST_F(FaultsCommand, AtListsTheNearestFirstWithTheBounds) {
  // Now is 13:00 UTC, 14:00 in the test's zone.
  Store({Alice(kNoon - 240), Alice(kNoon + 30), Bob(kNoon + 100), Alice(kNoon + 290), Alice(kNoon + 400)});
  // Three spellings of one instant, kNoon + 60: a bare clock time, a dated one, and 59 minutes
  // before 14:00.
  for (const auto& args :
       {std::vector<std::string>{"-at", "13:01"}, std::vector<std::string>{"-at", "2024-05-01 13:01"},
        std::vector<std::string>{"-at", "59m"}}) {
    SCOPED_TRACE(args[1]);
    Outcome o = Run(args);
    ASSERT_TRUE(o.st) << o.st.error().message();
    EXPECT_EQ(o.out.rfind("snapshots from 2024-05-01T12:56:00+01:00 to 2024-05-01T13:06:00+01:00, nearest to "
                          "2024-05-01T13:01:00+01:00 first\n",
                          0),
              0u)
        << o.out;
    std::vector<std::string> times;
    // The bounds line comes first, so every snapshot header follows a newline. Skipping 12
    // characters (newline, ten of date, "T") lands on the eight of the time.
    for (size_t at = o.out.find("\n2024-"); at != std::string::npos; at = o.out.find("\n2024-", at + 1))
      times.push_back(o.out.substr(at + 12, 8));
    // Distances from 13:01:00 are 30, 40, 230 and 300 seconds. The span is 300 seconds either way,
    // bounds included, so 12:56:00 stays and kNoon + 400, 340 seconds off, drops out.
    EXPECT_EQ(times, (std::vector<std::string>{"13:00:30", "13:01:40", "13:04:50", "12:56:00"}));
  }
  Outcome json = Run({"alice", "-json", "-at", "13:01"});
  EXPECT_EQ(json.out, store::EncodeSnapshot(Alice(kNoon + 30)) + "\n" + store::EncodeSnapshot(Alice(kNoon + 290)) +
                          "\n" + store::EncodeSnapshot(Alice(kNoon - 240)) + "\n");
  EXPECT_NE(json.err.find("snapshots from 2024-05-01T12:56:00+01:00"), std::string::npos) << json.err;
  Outcome none = Run({"-at", "11:00"});
  EXPECT_EQ(none.out, "no fault snapshots from 2024-05-01T10:55:00+01:00 to 2024-05-01T11:05:00+01:00\n");
}

TEST_F(FaultsCommand, NoFileUnknownAccountBadFlagsAndNotRoot) {
  // Nothing was stored, so the fault log does not exist; that counts as an empty result, not an
  // error.
  Outcome empty = Run({});
  EXPECT_TRUE(empty.st);
  EXPECT_EQ(empty.out, "no fault snapshots\n");
  EXPECT_EQ(empty.exit, -1);

  // The name comes from the command line and is echoed in the error, so its escape character must
  // be made visible there too.
  Outcome unknown = Run({"mallory\x1b[2J"});
  ASSERT_FALSE(unknown.st);
  EXPECT_EQ(unknown.st.error().message(),
            "account mallory\\x1b[2J is not managed on this node and has no fault snapshots");

  Outcome bad = Run({"-since", "tomorrow"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_NE(bad.err.find("invalid value \"tomorrow\" for flag -since"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("-since"), std::string::npos);

  Outcome help = Run({"-h"});
  EXPECT_EQ(help.exit, 0);
  for (const char* flag : {"-config", "-json", "-since"}) EXPECT_NE(help.err.find(flag), std::string::npos) << flag;

  Outcome user = Run({}, 1000);
  ASSERT_FALSE(user.st);
  EXPECT_EQ(user.st.error().message(),
            "faults must be run as root: the snapshots hold command lines, which can carry secrets");
}

TEST(FaultsEntry, TheWordIsDispatchedAndTheUsageLineStays) {
  std::ostringstream out, err;
  EXPECT_EQ(cli::Main({"faults", "-h"}, out, err), 0);
  EXPECT_EQ(err.str().rfind("faults: " + std::string(cli::kFaultsHelp.summary) + "\n", 0), 0u) << err.str();
  EXPECT_NE(err.str().find("\n  example: varnholt-lve faults -at 6:47 bob\n  a TIME is today, yesterday, 6:47, "),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("\nUsage of faults:\n"), std::string::npos) << err.str();
  std::ostringstream out2, err2;
  testutil::TempDir dir;
  // Main takes the real user id, so the outcome depends on who runs the test. Another user than
  // root gets the refusal and not the missing config, which shows that the root check comes first.
  EXPECT_EQ(cli::Main({"faults", "-config", dir / "none.json"}, out2, err2), 1);
  if (::geteuid() == 0)
    EXPECT_EQ(err2.str(), "varnholt-lve: open " + (dir / "none.json") + ": no such file or directory\n");
  else
    EXPECT_EQ(err2.str().rfind("varnholt-lve: faults must be run as root", 0), 0u) << err2.str();
  std::ostringstream out3, err3;
  EXPECT_EQ(cli::Main({"fault"}, out3, err3), 2);
  EXPECT_EQ(err3.str(), cli::ProgramUsage());
}

// Units add up, so "1h30m" is 3600 + 1800 = 5400. A number without a unit, a unit without a
// number, a sign, a fraction, an unknown unit and a trailing space are each refused.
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
    EXPECT_EQ(cli::ParseSince(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
