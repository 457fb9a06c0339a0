// The `explain` command: its judgement as a table of kept figures, and the
// command over a history file written as the daemon writes it.
#include "cli/explain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "store/history.h"
#include "store/history_node.h"
#include "testutil.h"

namespace {

// A calm node over a 60-second window: 4 CPUs, 20 % busy, plenty of memory,
// little pressure.
sampler::NodeWindow Calm() {
  // The CPU figures are seconds summed over 4 CPUs, so a 60-second window offers 240 and 48 of
  // them busy make 20%. The pressure figures are microseconds of the window: cpuSome of 600,000 is
  // 1% of 60 seconds. The cases below change single fields of this baseline, so a new value here
  // shifts their expected percentages.
  sampler::NodeWindow n;
  n.hasStat = true, n.cpuSeconds = 240, n.busySeconds = 48, n.stealSeconds = 0, n.cpus = 4;
  n.hasMem = true, n.memAvailMin = 6ull << 30, n.memTotal = 8ull << 30;
  n.hasPSI = true, n.cpuSome = 600'000, n.memSome = 0, n.ioSome = 100'000;
  return n;
}

// Average and maximum CPU are the same, so a case has one CPU figure to reason about. Memory peaks
// at 120M and entry processes at 2, both under the limits the table sets, and the fault counters
// keep their defaults.
records::Stat Busy(double cpu) {
  records::Stat s;
  s.Samples = 12, s.Avg.CPU = cpu, s.Max.CPU = cpu, s.Avg.Mem = 100 << 20, s.Max.Mem = 120 << 20, s.Max.EP = 2;
  return s;
}

// Puts each piece of evidence on its own line with its source in brackets, so one substring search
// can match either the wording or the source.
std::string Texts(const cli::Judgement& j) {
  std::string out;
  for (const auto& e : j.evidence) out += e.text + " [" + e.source + "]\n";
  return out;
}

// Each case copies a calm base input and changes only what its verdict should turn on, so a
// failure points to one rule of the judgement.
TEST(ExplainJudge, Verdicts) {
  struct Case {
    const char* name;
    cli::ExplainInput in;
    const char* verdict;
    std::vector<std::string> limits;
    std::vector<std::string> evidence;  // substrings the evidence must hold
  };
  cli::ExplainInput base;
  // Usage stays under all three limits here: CPU 30 of 50, memory 120M of 512M, entry processes 2
  // of 4. Unchanged, this input must give "neither". The 60-second duration is what the pressure
  // and waiting shares are measured against.
  base.found = true, base.t = 1000, base.len = 60, base.dur = 60, base.stat = Busy(30), base.node = Calm();
  base.limits.CPUPercent = 50, base.limits.MemoryMB = 512, base.limits.EntryProcs = 4;

  // 252 of 600 periods is 42.0%, far over the 5.0% threshold, and 12,300,000 microseconds of
  // waiting is shown as 12s.
  auto throttled = base;
  throttled.stat = Busy(49.5);
  throttled.stat->Faults.CPU = 10;
  throttled.detail = {.throttledUsec = 12'300'000, .periods = 600, .throttled = 252};

  // Throttled in many periods although no sample counted a CPU fault: the
  // periods decide.
  auto periodsOnly = base;
  // 60 of 600 periods is 10.0%, still over the 5.0% threshold.
  periodsOnly.detail = {.throttledUsec = 2'000'000, .periods = 600, .throttled = 60};

  // The peak equals the 512M limit exactly. The kill and the reclaim events are reported as
  // separate limits, "oom" ahead of "mem".
  auto oom = base;
  oom.stat->Faults.Mem = 3, oom.stat->Faults.OOM = 1, oom.stat->Max.Mem = 512ull << 20;
  oom.detail.memHigh = 7;

  auto epAndCpu = throttled;  // ep at the limit in every sample costs more than cpu in 42 % of periods
  epAndCpu.stat->Faults.EP = 12, epAndCpu.stat->Max.EP = 4;

  // 235 of 240 CPU seconds is 97.9%, over the 90.0% threshold, and 30 of 60 seconds of pressure is
  // 50.0%.
  auto saturated = base;
  saturated.node->busySeconds = 235, saturated.node->cpuSome = 30'000'000;

  // The samples exist but show no use, so the node's shortage can't be what held this account
  // back. That differs from the idle case further down, which has no usage record at all.
  auto saturatedIdle = saturated;
  saturatedIdle.stat = records::Stat{};
  saturatedIdle.stat->Samples = 12;

  // Another account at its quota: its throttled tasks raise the node's CPU
  // pressure while the CPUs are far from busy.
  auto othersThrottled = base;
  // 96 of 240 CPU seconds is only 40% busy while pressure reads 60%. High pressure alone must
  // therefore not count as a node short of CPU.
  othersThrottled.node->busySeconds = 96, othersThrottled.node->cpuSome = 36'000'000;

  auto noPSI = saturated;
  // Without pressure figures the busy share of 97.9% has to be enough for the "node" verdict.
  noPSI.node->hasPSI = false;

  auto stolen = base;
  // 40 of 240 CPU seconds is 16.7% stolen, while the busy share stays at a calm 20%.
  stolen.node->stealSeconds = 40;

  auto lowMem = base;
  // 100M of 8192M is 1.2% available.
  lowMem.node->memAvailMin = 100ull << 20;

  // Quiet by its CPU figures, but its tasks stalled on io the node was
  // short of.
  auto stalledOnIO = base;
  // CPU use this low would otherwise pass for an idle account. Its own io stall, 15 of 60 seconds
  // or 25.0%, shows that it was held up, so the node's shortage does matter to it.
  stalledOnIO.stat = Busy(0.5);
  stalledOnIO.stat->Max.EP = 0;
  stalledOnIO.node->ioSome = 20'000'000;
  stalledOnIO.detail.hasPSI = true, stalledOnIO.detail.stall.ioSome = 15'000'000;

  auto idle = base;
  idle.stat.reset();

  auto noNode = base;
  // With no limit reached and no node figures, the node can't be ruled out, so the verdict is
  // "unknown" and not "neither".
  noNode.node.reset();

  auto noNodeButLimits = throttled;
  // A limit that was hit is proof by itself, so the verdict stands without the node's figures.
  noNodeButLimits.node.reset();

  std::vector<Case> cases = {
      {"throttled by its cpu limit",
       throttled,
       "limits",
       {"cpu"},
       {"throttled in 42.0% of scheduler periods (threshold 5.0%), 12s waiting for quota in 60s",
        "[cpu.stat nr_throttled/nr_periods, throttled_usec]", "average 49.5%, max 49.5% against its limit 50%"}},
      {"throttled periods alone", periodsOnly, "limits", {"cpu"}, {"throttled in 10.0% of scheduler periods"}},
      {"memory limit with an oom kill",
       oom,
       "limits",
       {"oom", "mem"},
       {"oom: 1 process(es) killed at the memory limit", "memory: 3 reclaim event(s) at its limit (memory.max), 7 at "
                                                         "memory.high; max 512M against its limit 512M"}},
      {"costliest first", epAndCpu, "limits", {"ep", "cpu"}, {"entry processes: at the limit in 12 of 12 sample(s)"}},
      {"node saturated while busy",
       saturated,
       "node",
       {},
       {"the node was short of cpu, cpu (tasks waiting)", "node cpu: busy 97.9% of 4 CPU(s) (threshold 90.0%)",
        "tasks waited for cpu 50.0%"}},
      {"node saturated, account idle", saturatedIdle, "neither", {}, {"but the account used little then"}},
      {"another account's throttling in the node's pressure",
       othersThrottled,
       "neither",
       {},
       {"under its limits on a calm node", "tasks waited for cpu 60.0%"}},
      {"no pressure figures", noPSI, "node", {}, {"not reported by this kernel (boot with psi=1)"}},
      {"cpu stolen", stolen, "node", {}, {"cpu stolen by the hypervisor", "stolen 16.7%"}},
      {"memory short", lowMem, "node", {}, {"short of memory", "least available 100M of 8G, 1.2%"}},
      {"calm node",
       base,
       "neither",
       {},
       {"under its limits on a calm node: the answer is in the site itself", "cpu average 30.0%"}},
      {"idle", idle, "neither", {}, {"no usage in this period (idle)"}},
      {"stalled on the node's io",
       stalledOnIO,
       "node",
       {},
       {"short of io (tasks stalled)", "account pressure: its tasks waited for cpu 0.0%, memory 0.0%, io 25.0%"}},
      {"no node figures", noNode, "unknown", {}, {"node's figures are missing"}},
      {"no node figures, limits hit", noNodeButLimits, "limits", {"cpu"}, {"throttled in 42.0%"}},
      {"no history", cli::ExplainInput{}, "unknown", {}, {"no history holds that time"}},
  };
  for (const auto& c : cases) {
    cli::Judgement j = cli::Judge(c.in);
    EXPECT_EQ(j.verdict, c.verdict) << c.name << "\n" << Texts(j);
    // The whole list is compared, so both the order of the limits and the absence of extra ones
    // are checked, whereas evidence is only searched for substrings.
    EXPECT_EQ(j.limits, c.limits) << c.name;
    for (const auto& e : c.evidence)
      EXPECT_NE(Texts(j).find(e), std::string::npos) << c.name << ": " << e << "\n" << Texts(j);
  }
}

// One row of a query, its columns joined by "|".
std::string Query(const std::string& path, const std::string& sql) {
  // A failed open, a failed prepare or a query without rows gives an empty string, which then
  // fails the caller's comparison.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(s); i++)
        out += (i ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
    // Finalizing a null statement does nothing, so this also suits a failed prepare. It has to
    // come before the close, because sqlite3_close refuses a connection that still has open
    // statements.
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// Midnight UTC, so it is a multiple of both 60 and 3600, and the windows counted back from it
// start on whole minutes.
constexpr int64_t kNow = 1'797'897'600 + 39 * 86400;  // 2027-01-30T00:00:00Z

struct Outcome {
  base::Status st;
  // Stays at -1 unless the command sets it, which lets a test tell "no exit code asked for" from a
  // real code.
  int exit = -1;
  std::string out, err;
};

class ExplainCommand : public ::testing::Test {
 protected:
  ExplainCommand() {
    // The configured state directory is the one Fill writes its history to, so the command reads
    // the rows the test made.
    testutil::WriteFile(dir / "agent.json",
                        R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":")" +
                            std::string(dir / "state") + R"("}})");
    std::filesystem::create_directories(dir / "state");
  }
  // Ten 60-second windows up to kNow; bob is throttled in the 4th from the
  // end, and the node saturated in the 2nd from the end.
  void Fill() {
    // The ASSERT macros return from the function on failure, which is why Fill has to return void.
    auto h = store::History::Open(dir / "state/lve-history.db", true);
    ASSERT_TRUE(h) << h.error().message();
    for (int64_t i = 10; i > 0; i--) {
      records::Window w;
      w.Start = base::Time{kNow - i * 60, 0, 0, 0};
      w.End = base::Time{kNow - i * 60 + 60, 0, 0, 0};
      w.Accounts["bob"] = Busy(20);
      sampler::WindowExtra x;
      x.node = Calm();
      // Window 4 starts at 23:56:00. 200 of 600 periods is 33.3%, over the 5.0% threshold.
      if (i == 4) {
        w.Accounts["bob"].Faults.CPU = 6;
        x.accounts["bob"] = {.throttledUsec = 9'000'000, .periods = 600, .throttled = 200};
      }
      // 230 of 240 CPU seconds is 95.8%, over the 90.0% threshold, in the window that starts at
      // 23:58:00.
      if (i == 2) x.node.busySeconds = 230;
      ASSERT_TRUE((*h)->Write(w, {{"bob", records::Limits{.CPUPercent = 25}}}));
      // Must carry the same start and end as the Write above, so that usage and node figures
      // describe one window.
      ASSERT_TRUE((*h)->WriteExtra(w.Start.sec, w.End.sec, x));
    }
  }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-config", dir / "agent.json"});
    std::ostringstream out, err;
    Outcome o;
    // The fixed clock makes the default moment and relative ones such as "2m" land in the same
    // window on every run.
    cli::FaultsEnv env{[] { return 0u; }, [] { return base::Time{kNow, 0, 0, 0}; }};
    o.st = cli::Explain(args, out, err, &o.exit, env);
    o.out = out.str(), o.err = err.str();
    return o;
  }
  testutil::TempDir dir;
  // Times given without a zone, such as "23:58:10", are read as UTC whatever the machine's own
  // zone is.
  testutil::ZoneGuard zone{"UTC0"};
};

TEST_F(ExplainCommand, JudgesTheWindowThatHoldsTheMoment) {
  Fill();
  struct Case {
    std::vector<std::string> args;
    const char* verdict;
    int64_t start;
  };
  // The cases mix flags before and after the account. "23:58:10" is later in the day than the
  // clock's 00:00:00, so it must mean the evening before. "2m" lands exactly on 23:58:00, where
  // one window ends and the next starts, and the one that starts there must win.
  for (const auto& c : std::vector<Case>{
           {{"bob", "-json"}, "neither", kNow - 60},  // the last closed window
           {{"-json", "-at", "2027-01-29T23:56:30Z", "bob"}, "limits", kNow - 240},
           {{"bob", "-at", "23:58:10", "-json"}, "node", kNow - 120},
           {{"-json", "bob", "-at", "2m"}, "node", kNow - 120},
       }) {
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.st) << o.st.error().message();
    ASSERT_EQ(o.exit, -1) << o.err;
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["verdict"], c.verdict) << o.out;
    EXPECT_EQ(doc["account"], "bob");
    EXPECT_EQ(doc["window"]["start"], base::FormatRFC3339Nano(base::Time{c.start, 0, 0, 0})) << o.out;
    EXPECT_EQ(doc["window"]["resolution"], "window");
    ASSERT_TRUE(doc["evidence"].is_array());
    EXPECT_TRUE(doc["evidence"][0].contains("text"));
    if (std::string(c.verdict) == "limits") {
      EXPECT_EQ(doc["limits"], nlohmann::json::array({"cpu"}));
    }
  }
  Outcome text = Run({"bob", "-at", "23:56:30"});
  ASSERT_TRUE(text.st);
  // The heading shows the moment asked for, 23:56:30, while the period line below shows the bounds
  // of the window that holds it.
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "bob at 2027-01-29T23:56:30Z: limits (cpu)");
  EXPECT_NE(text.out.find("period: 2027-01-29T23:56:00Z to 2027-01-29T23:57:00Z (report window, start to end)"),
            std::string::npos)
      << text.out;
}

TEST_F(ExplainCommand, Errors) {
  Fill();
  // An account without any history is an error in the status. A known account at a time without
  // history, as in the next case, succeeds with the verdict "unknown".
  Outcome unknown = Run({"carol"});
  ASSERT_FALSE(unknown.st);
  EXPECT_EQ(unknown.st.error().message(), "account carol has no history on this node");

  Outcome before = Run({"bob", "-at", "2026-01-01T00:00:00Z", "-json"});
  ASSERT_TRUE(before.st);
  EXPECT_EQ(nlohmann::json::parse(before.out)["verdict"], "unknown");

  // No account, two accounts, an unreadable time and an unknown flag. Usage mistakes leave the
  // status good and show up as exit code 2 with the usage text on the error stream.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"bob", "alice"}, {"bob", "-at", "noon"}, {"bob", "-bogus"}}) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.st);
    EXPECT_EQ(o.exit, 2) << testing::PrintToString(args);
    EXPECT_NE(o.err.find("Usage of explain"), std::string::npos) << o.err;
  }
  EXPECT_NE(Run({"bob", "alice"}).err.find("unexpected argument \"alice\""), std::string::npos);
}

// The node's figures roll up as sums (and the least memory), so shares
// over an hour are the shares of its windows' time.
TEST_F(ExplainCommand, NodeFiguresRollUpAsSums) {
  auto h = store::History::Open(dir / "state/lve-history.db", true);
  ASSERT_TRUE(h);
  // Rounded down to a whole hour, here 21:00, so that the first window opens both a five-minute
  // and an hour bucket.
  const int64_t hour = (kNow / 3600 - 3) * 3600;
  // Writes 65 windows, five past the end of the hour. The hour's row must still sum exactly 60 of
  // them.
  for (int64_t t = hour; t < hour + 3600 + 300; t += 60) {
    sampler::WindowExtra x;
    x.node = Calm();
    x.node.busySeconds = t < hour + 300 ? 240 : 0;  // the first 5 minutes saturated
    // Only the window at 20 minutes is short of memory. Its 1M has to survive as the minimum in
    // its five-minute bucket and in the hour, but not show in the first bucket.
    x.node.memAvailMin = t == hour + 1200 ? 1 << 20 : 6ull << 30;
    x.accounts["bob"] = {.throttledUsec = 1'000'000, .periods = 10, .throttled = 1, .memHigh = 1};
    ASSERT_TRUE((*h)->WriteExtra(t, t + 60, x));
  }
  auto five = (*h)->NodeAt(hour + 10);
  ASSERT_TRUE(five && *five);
  EXPECT_EQ((*five)->res, store::Res::kWindow);  // the windows are still kept: the finest holds it
  ASSERT_TRUE((*h)->Points("bob", store::Res::kFive, 0, 1));

  // Read the rollups directly.
  for (auto [res, t, cpu, busy, mem] : std::vector<std::tuple<store::Res, int64_t, double, double, uint64_t>>{
           {store::Res::kFive, hour, 5 * 240.0, 5 * 240.0, 6ull << 30},
           {store::Res::kFive, hour + 1200, 5 * 240.0, 0, 1 << 20},
           {store::Res::kHour, hour, 60 * 240.0, 5 * 240.0, 1 << 20},
       }) {
    auto d = (*h)->DetailIn("bob", res, t);
    ASSERT_TRUE(d);
    // Each window adds one second of throttling and one memHigh event, so a bucket's totals equal
    // its number of windows.
    const uint64_t n = res == store::Res::kFive ? 5 : 60;
    EXPECT_EQ(d->throttledUsec, n * 1'000'000) << store::ResName(res) << " " << t;
    EXPECT_EQ(d->memHigh, n);
    auto row = Query(dir / "state/lve-history.db",
                     "SELECT cpu_ms, busy_ms, mem_min FROM node WHERE res = " + std::to_string(static_cast<int>(res)) +
                         " AND t = " + std::to_string(t));
    // The columns hold milliseconds as integers, hence the casts, as to_string on a double would
    // add decimals. For the hour this gives 14400000|1200000|1048576, a busy share of 8.3%: five
    // saturated minutes out of sixty.
    EXPECT_EQ(row, std::to_string(static_cast<int64_t>(cpu * 1000)) + "|" +
                       std::to_string(static_cast<int64_t>(busy * 1000)) + "|" + std::to_string(mem))
        << store::ResName(res) << " " << t;
  }
}

}  // namespace
