// The `history` command and `faults -summary`, over a history file written
// as the daemon writes it.
#include "cli/history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/faults.h"
#include "store/history.h"
#include "testutil.h"

namespace {

constexpr int64_t kNow = 1'797'897'600 + 39 * 86400;  // 2027-01-30T00:00:00Z

struct Outcome {
  base::Status st;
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
    std::filesystem::create_directories(dir / "state");
    auto h = store::History::Open(dir / "state/lve-history.db", true);
    ASSERT_TRUE(h) << h.error().message();
    for (int64_t i = n; i > 0; i--) {
      report::Window w;
      w.Start = base::Time{kNow - i * step, 0, 0, 0};
      w.End = base::Time{kNow - i * step + step, 0, 0, 0};
      report::Stat& a = w.Accounts["alice"];
      a.Samples = 12, a.Avg.CPU = 25, a.Max.CPU = 80, a.Avg.Mem = 256 << 20, a.Max.Mem = 300 << 20;
      a.Faults.Mem = i % 10 == 0 ? 2 : 0;
      report::Stat& e = w.Accounts["evil\x1b"];
      e.Samples = 12, e.Faults.OOM = i == 30 ? 1 : 0;
      ASSERT_TRUE((*h)->Write(w, {{"alice", report::Limits{.CPUPercent = 100, .MemoryMB = 512}}}));
    }
  }
  Outcome Run(const std::string& cmd, std::vector<std::string> args, uid_t euid = 0) {
    args.insert(args.end(), {"-config", dir / "agent.json"});
    std::ostringstream out, err;
    Outcome o;
    cli::FaultsEnv env{[euid] { return euid; }, [] { return base::Time{kNow, 0, 0, 0}; }};
    o.st = cmd == "history" ? cli::History(args, out, err, &o.exit, env) : cli::Faults(args, out, err, &o.exit, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  testutil::TempDir dir;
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
      {"bad since", true, "history", {"alice", "-since", "yesterday"}, 0, 2, ""},
      {"bad until", true, "history", {"alice", "-until", "25:00"}, 0, 2, ""},
      {"at with since", true, "faults", {"-at", "14:00", "-since", "1h"}, 0, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fill) Fill(5);
    Outcome o = Run(c.cmd, c.args, c.euid);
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
  for (const Case& c : {Case{"2h", "window", 24, 4}, Case{"1d", "5m", 288, 56}, Case{"4d", "1h", 96, 230}}) {
    SCOPED_TRACE(c.since);
    Outcome o = Run("history", {"alice", "-since", c.since, "-json"});
    ASSERT_TRUE(o.st) << o.st.error().message();
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["resolution"], c.resolution);
    EXPECT_EQ(doc["rows"].size(), c.rows);
    int64_t sum = 0;
    for (const auto& r : doc["rows"]) sum += r["faults"]["mem"].get<int64_t>();
    EXPECT_EQ(sum, c.memFaults);
    EXPECT_EQ(doc["rows"][0]["limits"]["memory_mb"], 512);
    EXPECT_DOUBLE_EQ(doc["rows"][0]["avg"]["cpu"].get<double>(), 25);
  }
}

TEST_F(HistoryCommand, TableShowsAvgAndMaxAgainstTheLimits) {
  Fill(10);
  Outcome o = Run("history", {"alice", "-since", "3m"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out, "alice: 2027-01-29T23:57:00Z to 2027-01-30T00:00:00Z, report windows, avg/max\n"
                   "limits: cpu 100% · mem 512M · ep ∞ · nproc ∞ · io ∞/s · iops ∞\n"
                   "TIME                  CPU%       MEM        EP   NPROC  IO/s   IOPS  FAULTS\n"
                   "2027-01-29T23:57:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n"
                   "2027-01-29T23:58:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n"
                   "2027-01-29T23:59:00Z  25.0/80.0  256M/300M  0/0  0/0    0B/0B  0/0   -\n");
}

TEST_F(HistoryCommand, SummaryIsWorstFirstWithFirstAndLastTimes) {
  Fill(60);
  Outcome o = Run("faults", {"-summary", "-since", "1h"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out,
            "ACCOUNT   FAULTS  CPU  MEM  OOM  NPROC  EP  IO  IOPS  FIRST                 LAST\n"
            "alice     12      -    12   -    -      -   -   -     2027-01-29T23:00:00Z  2027-01-29T23:51:00Z\n"
            "evil\\x1b  1       -    -    1    -      -   -   -     2027-01-29T23:30:00Z  2027-01-29T23:31:00Z\n");
  Outcome none = Run("faults", {"-summary", "-since", "5m"});
  ASSERT_TRUE(none.st);
  EXPECT_EQ(none.out, "no faults since 2027-01-29T23:55:00Z\n");
  Outcome json = Run("faults", {"-summary", "-json"});
  ASSERT_TRUE(json.st);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["accounts"][0]["classes"]["mem"]["count"], 12);
  EXPECT_EQ(doc["accounts"][1]["account"], "evil\x1b");
}

TEST_F(HistoryCommand, SummarySumsOfCraftedCountsSaturate) {
  // Counts near the top of int64 in the file (a crafted or damaged one):
  // the sums stop at the top instead of wrapping to a negative number.
  std::filesystem::create_directories(dir / "state");
  auto h = store::History::Open(dir / "state/lve-history.db", true);
  ASSERT_TRUE(h) << h.error().message();
  for (int64_t i = 3; i > 0; i--) {
    report::Window w;
    w.Start = base::Time{kNow - i * 60, 0, 0, 0};
    w.End = base::Time{kNow - i * 60 + 60, 0, 0, 0};
    report::Stat& a = w.Accounts["alice"];
    a.Samples = 12, a.Faults.Mem = INT64_MAX - 1, a.Faults.CPU = INT64_MAX;
    ASSERT_TRUE((*h)->Write(w, {}));
  }
  Outcome o = Run("faults", {"-summary", "-since", "1h", "-json"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  auto doc = nlohmann::json::parse(o.out);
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
  EXPECT_EQ(lines, 2u) << "a limit line in CPU and memory only";
}

}  // namespace
