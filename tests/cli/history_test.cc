// The `history` command and `faults -summary`, over a history file written
// as the daemon writes it.
#include "cli/history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/faults.h"
#include "store/faultlog.h"
#include "store/history.h"
#include "store/history_node.h"
#include "testutil.h"

namespace {

// Runs `history` and `faults -summary` in process over a history database built through the
// store's own writer, and checks tables, JSON, CSV, charts and refusals. Fill, or a loop in the
// test itself, writes windows ending at or shortly before kNow, and Run then calls the command
// with its clock fixed at kNow, so spans, row counts and fault sums follow by arithmetic. Data
// must be written before the run that reads it. kNow falls on a UTC midnight, which puts Fill's
// windows on whole 5-minute and 1-hour bounds.
constexpr int64_t kNow = 1'797'897'600 + 39 * 86400;  // 2027-01-30T00:00:00Z

// A refusal can show up in two ways: as a failed status with an error message, or as a good status
// with exit set to 2 and the reason in err. Tests check st before they look at exit.
struct Outcome {
  base::Status st;
  // Remains -1 when the command does not set it, which the cases below use to mean that it ran
  // through.
  int exit = -1;
  std::string out, err;
};

class HistoryCommand : public ::testing::Test {
 protected:
  HistoryCommand() {
    testutil::WriteFile(dir / "agent.json",
                        R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":")" +
                            std::string(dir / "state") + R"("}})");
  }
  // `n` windows of `step` seconds up to kNow for each account; alice has
  // two memory faults in every 10th window, "evil\x1b" one oom.
  void Fill(int64_t n, int64_t step = 60) {
    // The constructor writes only the config, so the state directory has to be made before the
    // database can be opened in it. Tests that want the "no history yet" error simply don't call
    // Fill.
    std::filesystem::create_directories(dir / "state");
    auto h = store::History::Open(dir / "state/lve-history.db", true);
    ASSERT_TRUE(h) << h.error().message();
    // Counts down so that windows are written oldest first; window i starts i steps before kNow,
    // and the last one ends at kNow.
    for (int64_t i = n; i > 0; i--) {
      records::Window w;
      w.Start = base::Time{kNow - i * step, 0, 0, 0};
      w.End = base::Time{kNow - i * step + step, 0, 0, 0};
      records::Stat& a = w.Accounts["alice"];
      a.Samples = 12, a.Avg.CPU = 25, a.Max.CPU = 80, a.Avg.Mem = 256 << 20, a.Max.Mem = 300 << 20;
      // The position counts back from kNow, not from the first window: with 60-second steps the
      // newest faults are in the window starting 23:50, and a span of five minutes holds none.
      a.Faults.Mem = i % 10 == 0 ? 2 : 0;
      records::Stat& e = w.Accounts["evil\x1b"];
      // Only a fill of at least 30 windows contains this fault; with 60-second steps it falls in
      // the window from 23:30 to 23:31.
      e.Samples = 12, e.Faults.OOM = i == 30 ? 1 : 0;
      // Limits are given for alice alone, and only for CPU and memory. Her other four stay 0,
      // which the table prints as ∞ and the chart draws without a limit line.
      ASSERT_TRUE((*h)->Write(w, {{"alice", records::Limits{.CPUPercent = 100, .MemoryMB = 512}}}));
    }
  }
  Outcome Run(const std::string& cmd, std::vector<std::string> args, uid_t euid = 0) {
    // The config flag goes last, behind any account name, so these runs also depend on flags being
    // accepted after the account.
    args.insert(args.end(), {"-config", dir / "agent.json"});
    std::ostringstream out, err;
    Outcome o;
    cli::FaultsEnv env{[euid] { return euid; }, [] { return base::Time{kNow, 0, 0, 0}; }};
    // Any cmd other than "history" runs `faults`.
    o.st = cmd == "history" ? cli::History(args, out, err, &o.exit, env) : cli::Faults(args, out, err, &o.exit, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  testutil::TempDir dir;
  // With UTC as the local zone, times given to -until and -at and times printed agree with kNow's
  // arithmetic, whatever the machine's zone.
  testutil::ZoneGuard zone{"UTC0"};
};

TEST_F(HistoryCommand, ErrorsAndRefusals) {
  struct Case {
    const char* name;
    bool fill;
    std::string cmd;
    std::vector<std::string> args;
    uid_t euid;
    int exit;           // when the command itself succeeds
    std::string error;  // else a part of its error
  };
  // The order matters: all cases share one directory, so the two that expect no file must come
  // before the first case that fills it.
  const std::vector<Case> cases = {
      {"no file yet", false, "history", {"alice"}, 0, -1, "no history yet: "},
      {"no file yet, summary", false, "faults", {"-summary"}, 0, -1, "no history yet: "},
      {"unknown account", true, "history", {"mallory"}, 0, -1, "account mallory has no history on this node"},
      {"unknown account escaped", true, "history", {"bad\x07"}, 0, -1, "account bad\\a has no history"},
      {"nothing in the span",
       true,
       "history",
       {"alice", "-until", "2026-01-01 00:00"},
       0,
       -1,
       "no history for account alice from "},
      {"not root", true, "history", {"alice"}, 1000, -1, "history must be run as root"},
      {"no account", true, "history", {"-since", "1h"}, 0, 2, ""},
      {"bad since", true, "history", {"alice", "-since", "tomorrow"}, 0, 2, ""},
      {"bad until", true, "history", {"alice", "-until", "25:00"}, 0, 2, ""},
      {"at with since", true, "faults", {"-at", "14:00", "-since", "1h"}, 0, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later cases write the same five windows into the same database again, so Write has to accept
    // a window it already holds.
    if (c.fill) Fill(5);
    Outcome o = Run(c.cmd, c.args, c.euid);
    // An empty error marks a usage refusal, where the status is good and exit carries the result.
    // For the other cases exit is not compared, so their -1 is only a placeholder.
    if (c.error.empty()) {
      ASSERT_TRUE(o.st) << o.st.error().message();
      EXPECT_EQ(o.exit, c.exit);
    } else {
      ASSERT_FALSE(o.st);
      EXPECT_NE(o.st.error().message().find(c.error), std::string::npos) << o.st.error().message();
    }
  }
}

TEST_F(HistoryCommand, TheResolutionFollowsTheSpan) {
  Fill(4 * 86400 / 300, 300);  // four days of 5-minute windows
  struct Case {
    const char* since;
    const char* resolution;
    size_t rows;
    int64_t memFaults;  // the span's sum, the same at every resolution
  };
  // Faulty windows are every tenth one, with two faults each. Two hours hold 24 windows and so 2 ×
  // 2 = 4 faults, one day 288 windows and 28 × 2 = 56, four days 1152 windows and 115 × 2 = 230.
  for (const Case& c : {Case{"2h", "window", 24, 4}, Case{"1d", "5m", 288, 56}, Case{"4d", "1h", 96, 230}}) {
    SCOPED_TRACE(c.since);
    Outcome o = Run("history", {"alice", "-since", c.since, "-json"});
    ASSERT_TRUE(o.st) << o.st.error().message();
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["resolution"], c.resolution);
    EXPECT_EQ(doc["rows"].size(), c.rows);
    // Adding up the rows shows that rolling windows into 5-minute and hourly periods neither loses
    // nor doubles a fault.
    int64_t sum = 0;
    for (const auto& r : doc["rows"]) sum += r["faults"]["mem"].get<int64_t>();
    EXPECT_EQ(sum, c.memFaults);
    // Limits must survive the roll-up too, and since every window averages 25, any correct average
    // of them is 25 as well.
    EXPECT_EQ(doc["rows"][0]["limits"]["memory_mb"], 512);
    EXPECT_DOUBLE_EQ(doc["rows"][0]["avg"]["cpu"].get<double>(), 25);
  }
}

TEST_F(HistoryCommand, TableShowsAvgAndMaxAgainstTheLimits) {
  Fill(10);
  // Three minutes select the windows starting 23:57, 23:58 and 23:59. The faulty window, ten back,
  // lies outside, so FAULTS shows only dashes.
  Outcome o = Run("history", {"alice", "-since", "3m"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out,
            "alice: 2027-01-29T23:57:00Z to 2027-01-30T00:00:00Z, report windows, avg/max, START is a period's start\n"
            "limits: cpu 100% · mem 512M · ep ∞ · nproc ∞ · io ∞ · iops ∞\n"
            "START                 CPU%       MEM        EP   NPROC  IO/s   IOPS  FAULTS\n"
            "2027-01-29T23:57:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n"
            "2027-01-29T23:58:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n"
            "2027-01-29T23:59:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n"
            "summary: FIRST and LAST are the first and last period's average, MIN the lowest average, MAX the "
            "highest maximum\n"
            "RESOURCE  FIRST  LAST  MIN   MAX   CHANGE\n"
            "CPU%      25.0   25.0  25.0  80.0  +0.0\n"
            "MEM       256M   256M  256M  300M  +0B\n"
            "EP        0      0     0     0     +0\n"
            "NPROC     0      0     0     0     +0\n"
            "IO/s      0B     0B    0B    0B    +0B\n"
            "IOPS      0      0     0     0     +0\n");
}

TEST_F(HistoryCommand, SummaryIsWorstFirstWithFirstAndLastTimes) {
  // Sixty windows contain six faulty ones for alice, 6 × 2 = 12 memory faults. The first starts at
  // 23:00 and the last, starting 23:50, ends at 23:51, which gives the two approximate times.
  Fill(60);
  // Without snapshots the times are the periods' bounds, and say so.
  Outcome o = Run("faults", {"-summary", "-since", "1h"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(
      o.out,
      "ACCOUNT   LOST  THROTTLED  CPU  MEM  OOM  NPROC  EP  IO  IOPS  FIRST                  LAST\n"
      "alice     -     -          -    12   -    -      -   -   -     ~2027-01-29T23:00:00Z  ~2027-01-29T23:51:00Z\n"
      "evil\\x1b  -     -          -    -    1    -      -   -   -     ~2027-01-29T23:30:00Z  ~2027-01-29T23:31:00Z\n"
      "LOST: time at the limits (THROTTLED, and the samples at the ep, io and iops limits); THROTTLED: time "
      "waiting for CPU quota; CPU, EP, IO, IOPS: samples at the limit; MEM: reclaim events at memory.max; OOM: "
      "processes killed; NPROC: forks refused\n"
      "FIRST and LAST are the times of the first and last fault; ~: no snapshot of it is kept, the time is the "
      "start (FIRST) or end (LAST) of the period it fell in\n");
  // With a snapshot of alice's first and last fault their own seconds; the
  // account named, only it.
  std::vector<std::string> lines;
  // The seconds 17 and 41 lie inside alice's first and last faulty windows, so each snapshot can
  // replace one bound: 23:00:17 for FIRST and 23:50:41 for LAST. With both exact, the "~" marks
  // and the line explaining them disappear.
  for (int64_t at : {kNow - 3600 + 17, kNow - 600 + 41}) {
    sampler::Snapshot s;
    s.Account = "alice", s.UID = 1001, s.At = base::Time{at, 0, 0, 0}, s.Faults.Mem = 1;
    lines.push_back(store::EncodeSnapshot(s));
  }
  ASSERT_TRUE(store::AppendFaultLog(dir / "state/lve-faults.jsonl", lines));
  // The account is put once after and once before the flags; both must narrow the table to alice.
  for (const auto& args : {std::vector<std::string>{"-summary", "-since", "1h", "alice"},
                           std::vector<std::string>{"alice", "-since", "1h", "-summary"}}) {
    Outcome one = Run("faults", args);
    ASSERT_TRUE(one.st) << one.st.error().message();
    EXPECT_EQ(
        one.out,
        "ACCOUNT  LOST  THROTTLED  CPU  MEM  OOM  NPROC  EP  IO  IOPS  FIRST                 LAST\n"
        "alice    -     -          -    12   -    -      -   -   -     2027-01-29T23:00:17Z  2027-01-29T23:50:41Z\n"
        "LOST: time at the limits (THROTTLED, and the samples at the ep, io and iops limits); THROTTLED: time "
        "waiting for CPU quota; CPU, EP, IO, IOPS: samples at the limit; MEM: reclaim events at memory.max; OOM: "
        "processes killed; NPROC: forks refused\n");
  }
  // The newest fault is ten windows back, so a five-minute span is empty and the message names the
  // span's start.
  Outcome none = Run("faults", {"-summary", "-since", "5m"});
  ASSERT_TRUE(none.st);
  EXPECT_EQ(none.out, "no faults since 2027-01-29T23:55:00Z\n");
  Outcome json = Run("faults", {"-summary", "-json"});
  ASSERT_TRUE(json.st);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["accounts"][0]["classes"]["mem"]["count"], 12);
  // JSON carries the account name unchanged once parsed, while the table prints it escaped for the
  // terminal.
  EXPECT_EQ(doc["accounts"][1]["account"], "evil\x1b");
}

// Worst is who lost the most time at its limits, not who has the most
// faults: reclaim events are many and cost little, a throttled minute is one
// fault a sample.
TEST_F(HistoryCommand, SummaryRanksByTimeAtTheLimits) {
  std::filesystem::create_directories(dir / "state");
  auto h = store::History::Open(dir / "state/lve-history.db", true);
  ASSERT_TRUE(h);
  // Three 60-second windows of 12 samples each make one sample worth 5 seconds.
  for (int64_t i = 3; i > 0; i--) {
    records::Window w;
    w.Start = base::Time{kNow - i * 60, 0, 0, 0};
    w.End = base::Time{kNow - i * 60 + 60, 0, 0, 0};
    w.Accounts["many"].Samples = 12, w.Accounts["many"].Faults.Mem = 40, w.Accounts["many"].Faults.NProc = 9;
    // Twelve of twelve samples at the CPU limit would be 60 seconds a window, yet LOST shows only
    // the throttled time: CPU samples are counted in their column but not turned into lost time.
    w.Accounts["slow"].Samples = 12, w.Accounts["slow"].Faults.CPU = 12;
    w.Accounts["busy"].Samples = 12, w.Accounts["busy"].Faults.EP = 2;  // 2 samples of 5 s: 10 s a window
    sampler::WindowExtra x;
    // 25,000,000 microseconds are 25 s a window, so three windows make the 75 s printed as 1m15s.
    x.accounts["slow"].throttledUsec = 25'000'000, x.accounts["slow"].throttled = 300;
    ASSERT_TRUE((*h)->Write(w, {}));
    // The throttling figures go in by a second call with the same start and end as the window they
    // belong to.
    ASSERT_TRUE((*h)->WriteExtra(w.Start.sec, w.End.sec, x));
  }
  // The writer h is still in scope here, so the command must be able to read the database while it
  // is open elsewhere.
  Outcome o = Run("faults", {"-summary", "-since", "1h"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  // Cut before the legend, which another test already compares in full. "many" has 147 faults but
  // no lost time and comes last; "busy" has six and 30 seconds and comes before it.
  EXPECT_EQ(
      o.out.substr(0, o.out.find("\nLOST:")),
      "ACCOUNT  LOST   THROTTLED  CPU  MEM  OOM  NPROC  EP  IO  IOPS  FIRST                  LAST\n"
      "slow     1m15s  1m15s      36   -    -    -      -   -   -     ~2027-01-29T23:57:00Z  ~2027-01-30T00:00:00Z\n"
      "busy     30s    -          -    -    -    -      6   -   -     ~2027-01-29T23:57:00Z  ~2027-01-30T00:00:00Z\n"
      "many     -      -          -    120  -    27     -   -   -     ~2027-01-29T23:57:00Z  ~2027-01-30T00:00:00Z");
  auto doc = nlohmann::json::parse(Run("faults", {"-summary", "-json"}).out);
  EXPECT_EQ(doc["accounts"][0]["account"], "slow");
  EXPECT_EQ(doc["accounts"][0]["throttled_s"], 75.0);
  EXPECT_EQ(doc["accounts"][1]["lost_s"], 30.0);
}

TEST_F(HistoryCommand, SummarySumsOfCraftedCountsSaturate) {
  // Counts near the top of int64 in the file (a crafted or damaged one):
  // the sums stop at the top instead of wrapping to a negative number.
  std::filesystem::create_directories(dir / "state");
  auto h = store::History::Open(dir / "state/lve-history.db", true);
  ASSERT_TRUE(h) << h.error().message();
  for (int64_t i = 3; i > 0; i--) {
    records::Window w;
    w.Start = base::Time{kNow - i * 60, 0, 0, 0};
    w.End = base::Time{kNow - i * 60 + 60, 0, 0, 0};
    records::Stat& a = w.Accounts["alice"];
    // Memory starts one below the top and CPU at the top, so adding the second window already
    // passes the limit in both classes.
    a.Samples = 12, a.Faults.Mem = INT64_MAX - 1, a.Faults.CPU = INT64_MAX;
    ASSERT_TRUE((*h)->Write(w, {}));
  }
  Outcome o = Run("faults", {"-summary", "-since", "1h", "-json"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  auto doc = nlohmann::json::parse(o.out);
  // The total over all classes adds two sums that have both reached the top, so it needs the same
  // saturation as the sums per class.
  EXPECT_EQ(doc["accounts"][0]["faults"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(doc["accounts"][0]["classes"]["mem"]["count"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(doc["accounts"][0]["classes"]["cpu"]["count"].get<int64_t>(), INT64_MAX);
}

TEST_F(HistoryCommand, SvgHasAPanelPerResourceAndTheLimitLine) {
  Fill(30);
  const std::string file = dir / "alice.svg";
  Outcome o = Run("history", {"alice", "-since", "30m", "-svg", file});
  ASSERT_TRUE(o.st) << o.st.error().message();
  std::string svg = testutil::ReadFileOrDie(file);
  for (const char* title : {"CPU %", "Memory", "Entry processes", "Tasks", "IO per second", "IOPS"})
    EXPECT_NE(svg.find(std::string(">") + title + "<"), std::string::npos) << title;
  size_t lines = 0;
  for (size_t at = svg.find("class=\"lim\""); at != std::string::npos; at = svg.find("class=\"lim\"", at + 1)) lines++;
  // Fill sets two of alice's six limits; a third line would mean that a limit of 0 was drawn as a
  // real one.
  EXPECT_EQ(lines, 2u) << "a limit line in CPU and memory only";
}

// The one grammar: flags before, after and between the account mean the
// same; a word that is neither a flag nor the one account is refused,
// named, with exit 2, and nothing else is done.
TEST_F(HistoryCommand, CommandLinesInAnyOrder) {
  // One fill serves all cases, because they only read the database.
  Fill(30);
  const std::string svg = dir / "alice.svg";
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    int exit;             // -1: the command ran
    std::string out;      // a part of standard output (or of the error)
    std::string errPart;  // a part of standard error
  };
  // In cases that run, errPart is empty and matches anything; in refused cases out is empty, and
  // the check for exit 2 below demands that nothing was printed. The -res case asks for 5m over 30
  // minutes, a span short enough to show windows when no resolution is named.
  const std::vector<Case> cases = {
      {"flags first", "history", {"-since", "2m", "-json", "alice"}, -1, "\"resolution\": \"window\"", ""},
      {"flags after", "history", {"alice", "-since", "2m", "-json"}, -1, "\"resolution\": \"window\"", ""},
      {"flags between", "history", {"-since", "2m", "alice", "-json"}, -1, "\"resolution\": \"window\"", ""},
      {"-since after the account counts", "history", {"alice", "-since", "1m"}, -1, "2027-01-29T23:59:00Z  25.0", ""},
      {"a second account",
       "history",
       {"alice", "bob"},
       2,
       "",
       "unexpected argument \"bob\": the ACCOUNT is \"alice\" and only one is taken\nUsage of history:\n"},
      {"a stray word after flags",
       "history",
       {"-since", "1h", "alice", "-svg", svg, "extra"},
       2,
       "",
       "unexpected argument \"extra\""},
      {"an unknown flag after the account",
       "history",
       {"alice", "-sincee", "1h"},
       2,
       "",
       "flag provided but not defined: -sincee"},
      {"faults: flags after the account",
       "faults",
       {"-summary", "alice", "-since", "1h", "-json"},
       -1,
       "\"account\": \"alice\"",
       ""},
      {"faults: a stray word", "faults", {"alice", "-summary", "bob"}, 2, "", "unexpected argument \"bob\""},
      {"-res", "history", {"alice", "-res", "5m", "-json", "-since", "30m"}, -1, "\"resolution\": \"5m\"", ""},
      {"a bad -res",
       "history",
       {"alice", "-res", "10m"},
       2,
       "",
       "invalid value \"10m\" for flag -res: window, 5m or 1h"},
      {"two outputs", "history", {"alice", "-json", "-csv"}, 2, "", "-json, -csv and -svg are one at a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.cmd, c.args);
    // Even a refused command line returns a good status; the refusal is in exit and the text on
    // standard error.
    ASSERT_TRUE(o.st) << o.st.error().message();
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.errPart), std::string::npos) << o.err;
    if (c.exit == 2) {
      EXPECT_EQ(o.out, "");
    }
  }
  // The "extra" case names this path with -svg, so the file would exist had the command acted
  // before it finished checking its arguments.
  EXPECT_FALSE(std::filesystem::exists(svg)) << "a refused command line writes nothing";
  // The chart is written with its flag after the account, and nothing printed.
  Outcome chart = Run("history", {"-since", "1h", "alice", "-svg", svg});
  ASSERT_TRUE(chart.st) << chart.st.error().message();
  EXPECT_EQ(chart.out, "");
  EXPECT_TRUE(std::filesystem::exists(svg));
}

// A node eight minutes old: its 5-minute table's first period began before
// the node did and holds nothing older than the windows, so a span of hours
// shows the windows.
TEST_F(HistoryCommand, AYoungNodeShowsItsWindows) {
  std::filesystem::create_directories(dir / "state");
  auto h = store::History::Open(dir / "state/lve-history.db", true);
  ASSERT_TRUE(h);
  // 27 seconds off the minute leaves 453 seconds up to kNow, room for seven whole 60-second
  // windows; the last ends 33 seconds before kNow.
  const int64_t start = kNow - 8 * 60 + 27;  // not on a period's bound
  for (int64_t t = start; t + 60 <= kNow; t += 60) {
    records::Window w;
    w.Start = base::Time{t, 0, 0, 0}, w.End = base::Time{t + 60, 0, 0, 0};
    w.Accounts["alice"].Samples = 12;
    ASSERT_TRUE((*h)->Write(w, {}));
  }
  auto five = (*h)->Coverage(store::Res::kFive);
  ASSERT_TRUE(five);
  // Without a rolled-up 5-minute period the test would prove nothing, since windows would be the
  // only data to choose from.
  ASSERT_NE(five->second, 0) << "the fixture must have rolled a 5-minute period up";
  // On the four-day history above, one day selects the 5-minute table; here even that span must
  // fall back to the windows and return all seven rows.
  for (const char* since : {"3h", "8m", "1d"}) {
    SCOPED_TRACE(since);
    Outcome o = Run("history", {"alice", "-since", since, "-json"});
    ASSERT_TRUE(o.st) << o.st.error().message();
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["resolution"], "window");
    EXPECT_EQ(doc["rows"].size(), 7u);
  }
}

// -csv read back by Python's csv module holds what -json says, figure for
// figure, for one account and for all.
TEST_F(HistoryCommand, CsvReadsBackAsTheJsonSays) {
  Fill(10);
  Outcome json = Run("history", {"alice", "-since", "10m", "-json"});
  ASSERT_TRUE(json.st) << json.st.error().message();
  Outcome one = Run("history", {"alice", "-since", "10m", "-csv"});
  ASSERT_TRUE(one.st) << one.st.error().message();
  // Without an account, -csv covers all accounts; the table form without one is a usage error.
  Outcome all = Run("history", {"-csv", "-since", "10m"});
  ASSERT_TRUE(all.st) << all.st.error().message();
  testutil::WriteFile(dir / "one.csv", one.out);
  testutil::WriteFile(dir / "all.csv", all.out);
  testutil::WriteFile(dir / "alice.json", json.out);
  // A raw string, so \x1b reaches Python as written and becomes the escape character there. The
  // script compares figures as numbers, not as text, and a failed assert ends it with a non-zero
  // status.
  const std::string script = R"(
import csv, json, sys
d = sys.argv[1]
doc = json.load(open(d + "/alice.json"))
rows = list(csv.DictReader(open(d + "/one.csv", newline="")))
assert len(rows) == len(doc["rows"]) == 10, (len(rows), len(doc["rows"]))
for r, j in zip(rows, doc["rows"]):
    assert r["account"] == "alice" and r["start"] == j["time"], (r, j)
    assert int(r["seconds"]) == j["seconds"] and int(r["samples"]) == j["samples"]
    for k in ("cpu", "mem", "ep", "nproc", "io", "iops"):
        for s in ("avg", "max"):
            assert float(r[k + "_" + s]) == float(j[s][k]), (k, s, r, j)
    for k, v in j["faults"].items():
        assert int(r["faults_" + k]) == v, k
    for k, v in j["limits"].items():
        assert int(r["limit_" + k]) == v, k
names = sorted({r["account"] for r in csv.DictReader(open(d + "/all.csv", newline=""))})
assert names == ["alice", "evil\x1b"], names
print("ok")
)";
  testutil::WriteFile(dir / "check.py", script);
  // Sending standard error into the pipe puts a Python traceback into said, which the check on the
  // exit status prints.
  const std::string cmd = "python3 " + (dir / "check.py") + " " + dir.path() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string said;
  while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  // pclose waits for the script and returns its wait status, which is 0 only after a normal exit
  // with status 0.
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "ok\n");
}

}  // namespace
