// The metrics file: its exact text, and what Prometheus' own parser reads
// from the file a daemon tick writes, against the status file of that tick.
#include "agent/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "base/exec.h"
#include "daemon_harness.h"

namespace {

using daemontest::Harness;
using samplertest::At;

// Only the backslash, the double quote and the newline change; a tab and non-ASCII text pass
// through. The case "\\n" is a backslash followed by an n, and comes out with the backslash
// doubled, so it stays distinct from a real newline, which becomes a single backslash and an n.
TEST(Metrics, EscapeLabel) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},  {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"}, {"\\n", R"(\\n)"},     {"tab\tand ünï", "tab\tand ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::EscapeLabel(c.in), c.want) << c.in;
}

// A status with one account that has usage and limits and one that has neither. LastOK stays at
// its default, which gives the 0 of the last success time, and the non-empty LastError gives the 1
// of last_report_failed.
store::StatusFile Sample() {
  store::StatusFile sf;
  sf.Version = "1.0.3";
  // Half a second in nanoseconds, to show that the timestamp keeps its fraction: 1714564801.5.
  sf.Updated = base::Time{1714564801, 500000000, 0, 0};
  sf.Enabled = true;
  sf.Placement = "events";
  sf.Moved = 7;
  sf.LastError = "all controllers failed: x";
  // The quote needs escaping in a label, and it sorts before the l of alice, so this account's
  // rows come first in each family. Its empty usage still gives rows of 0; its empty limits give
  // no rows.
  sf.Accounts["a\"b"] = {1002, {}, {}};
  sf.Accounts["alice"] = {1001,
                          {.CPU = 12.3, .Mem = 4096, .EP = 2, .NProc = 9, .IO = 1.5e6, .IOPS = 0.1},
                          {.CPUPercent = 50, .MemoryMB = 512, .Tasks = 0, .IOMBps = 10, .IOPS = 0, .EntryProcs = 20}};
  return sf;
}

TEST(Metrics, ExactText) {
  // The totals do not match the account list on purpose. "gone" has totals but is no longer
  // listed, so it counts in the node's sums and gets no series; a"b is listed without totals, so
  // its counters read 0. `selected` is left unset, which exports both accounts.
  agent::MetricsData d;
  d.totals = {{"alice", {.Faults = {.CPU = 3, .OOM = 1}, .CPUUsec = 1500000, .ThrottledUsec = 250000}},
              {"gone", {.Faults = {.Mem = 9}, .CPUUsec = 2000001}}};
  d.node = {.ReportsSent = 4, .ReportsFailed = 2, .WindowsDropped = 1, .BacklogWindows = 3};
  // a"b has no entry here, so it gets no limits_not_in_force row at all, and the node's count of
  // accounts out of force is 1.
  d.inForce = {{"alice", false}};
  auto text = agent::EncodeMetrics(Sample(), d);
  ASSERT_TRUE(text) << text.error().message();
  const std::string a = R"(account="alice",uid="1001")", b = R"(account="a\"b",uid="1002")";
  std::string want = R"(# HELP varnholt_lve_info Agent version and placement mode (off, events or sweep); always 1.
# TYPE varnholt_lve_info gauge
varnholt_lve_info{version="1.0.3",placement="events"} 1
# HELP varnholt_lve_enabled 1 when the controller's desired state enables limits and placement.
# TYPE varnholt_lve_enabled gauge
varnholt_lve_enabled 1
# HELP varnholt_lve_updated_timestamp_seconds Time of the sampling tick that wrote this file.
# TYPE varnholt_lve_updated_timestamp_seconds gauge
varnholt_lve_updated_timestamp_seconds 1714564801.5
# HELP varnholt_lve_last_report_success_timestamp_seconds Time of the last successful report since the daemon started; 0 before the first.
# TYPE varnholt_lve_last_report_success_timestamp_seconds gauge
varnholt_lve_last_report_success_timestamp_seconds 0
# HELP varnholt_lve_last_report_failed 1 when the last report to the controllers failed.
# TYPE varnholt_lve_last_report_failed gauge
varnholt_lve_last_report_failed 1
# HELP varnholt_lve_moved_processes_total Processes moved into their account slices since the daemon started.
# TYPE varnholt_lve_moved_processes_total counter
varnholt_lve_moved_processes_total 7
# HELP varnholt_lve_accounts Accounts in the desired state.
# TYPE varnholt_lve_accounts gauge
varnholt_lve_accounts 2
)";
  // Usage: every account; limits: only those that have one.
  auto family = [&](const std::string& name, const std::string& type, const std::string& rows) {
    // Finds the family by its TYPE line, then compares the rows directly below it. A failed ASSERT
    // leaves just this lambda, so the families after it are still checked.
    size_t at = text->find("# TYPE " + name + " " + type + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    at = text->find('\n', at) + 1;
    EXPECT_EQ(text->substr(at, rows.size()), rows) << name;
    // What follows the expected rows must be the next family's comment or the end of the text.
    // Without this an unexpected extra row would go unnoticed, above all where `rows` is empty.
    EXPECT_TRUE(at + rows.size() == text->size() || (*text)[at + rows.size()] == '#') << name;
  };
  EXPECT_EQ(text->substr(0, want.size()), want);
  family("varnholt_lve_cpu_percent", "gauge",
         "varnholt_lve_cpu_percent{" + b + "} 0\nvarnholt_lve_cpu_percent{" + a + "} 12.3\n");
  family("varnholt_lve_io_bytes_per_second", "gauge",
         "varnholt_lve_io_bytes_per_second{" + b + "} 0\nvarnholt_lve_io_bytes_per_second{" + a + "} 1500000\n");
  // Memory limits are in binary megabytes, 512 * 1024 * 1024 = 536870912, while the IO limit below
  // is decimal: 10 MB/s gives 10000000.
  family("varnholt_lve_limit_memory_bytes", "gauge", "varnholt_lve_limit_memory_bytes{" + a + "} 536870912\n");
  family("varnholt_lve_limit_io_bytes_per_second", "gauge",
         "varnholt_lve_limit_io_bytes_per_second{" + a + "} 10000000\n");
  // Neither account has a task limit: alice's Tasks of 0 means none. The family's TYPE line is
  // still written, with no rows under it.
  family("varnholt_lve_limit_tasks", "gauge", "");
  std::string faults;
  // Each digit is the count of the kind at the same index in `kinds`: "3010000" is 3 cpu and 1 oom
  // faults for alice.
  for (const auto& [who, n] : {std::pair{b, std::string("0000000")}, std::pair{a, std::string("3010000")}}) {
    const char* kinds[] = {"cpu", "mem", "oom", "nproc", "ep", "io", "iops"};
    for (int i = 0; i < 7; i++)
      faults += "varnholt_lve_faults_total{" + who + ",kind=\"" + kinds[i] + "\"} " + n[static_cast<size_t>(i)] + "\n";
  }
  family("varnholt_lve_faults_total", "counter", faults);
  family("varnholt_lve_limits_not_in_force", "gauge", "varnholt_lve_limits_not_in_force{" + a + "} 1\n");
  // The counters: the node's sums take in the account that left the list.
  family("varnholt_lve_reports_sent_total", "counter", "varnholt_lve_reports_sent_total 4\n");
  family("varnholt_lve_reports_failed_total", "counter", "varnholt_lve_reports_failed_total 2\n");
  family("varnholt_lve_backlog_windows", "gauge", "varnholt_lve_backlog_windows 3\n");
  family("varnholt_lve_backlog_dropped_windows_total", "counter", "varnholt_lve_backlog_dropped_windows_total 1\n");
  // alice's 1500000 and gone's 2000001 microseconds make 3500001, printed as seconds without
  // losing the last microsecond.
  family("varnholt_lve_node_cpu_seconds_total", "counter", "varnholt_lve_node_cpu_seconds_total 3.500001\n");
  family("varnholt_lve_node_cpu_throttled_seconds_total", "counter",
         "varnholt_lve_node_cpu_throttled_seconds_total 0.25\n");
  std::string nodeFaults;
  // The 9 mem faults come from the departed account alone; the 3 cpu and 1 oom are alice's.
  for (const auto& [kind, n] :
       {std::pair{"cpu", 3}, {"mem", 9}, {"oom", 1}, {"nproc", 0}, {"ep", 0}, {"io", 0}, {"iops", 0}})
    nodeFaults += std::string("varnholt_lve_node_faults_total{kind=\"") + kind + "\"} " + std::to_string(n) + "\n";
  family("varnholt_lve_node_faults_total", "counter", nodeFaults);
  family("varnholt_lve_node_limits_not_in_force", "gauge", "varnholt_lve_node_limits_not_in_force 1\n");
  family("varnholt_lve_exported_accounts", "gauge", "varnholt_lve_exported_accounts 2\n");
  family("varnholt_lve_cpu_seconds_total", "counter",
         "varnholt_lve_cpu_seconds_total{" + b + "} 0\nvarnholt_lve_cpu_seconds_total{" + a + "} 1.5\n");
  family("varnholt_lve_cpu_throttled_seconds_total", "counter",
         "varnholt_lve_cpu_throttled_seconds_total{" + b + "} 0\nvarnholt_lve_cpu_throttled_seconds_total{" + a +
             "} 0.25\n");
  // The text format wants a line feed after the last line too.
  EXPECT_EQ(text->back(), '\n');
}

// Samples of a text: the lines that are not comments.
size_t Series(const std::string& text) {
  // `text` must end in a newline, as ExactText checks for the encoder's output: the step to the
  // next line is the position after the newline found, and the loop ends when that equals the
  // size.
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    if (text[at] != '#') n++;
  return n;
}

// The three settings on a node of 5,000 accounts with all six limits, each
// of which used CPU, seven of them outside the busiest 100 OOM-killed: the
// accounts with series and the series of the whole file.
TEST(Metrics, CardinalityOfEachSettingAt5000Accounts) {
  using Mode = config::MetricsAccounts::Mode;
  // Keeps the node-wide fields of the sample and replaces just its accounts.
  store::StatusFile sf = Sample();
  sf.Accounts.clear();
  agent::MetricsData d;
  for (int i = 0; i < 5000; i++) {
    char name[16];
    // Zero padding makes the map's name order the same as the numeric order, so u0699 is the
    // account of i = 699.
    std::snprintf(name, sizeof name, "u%04d", i);
    sf.Accounts[name] = {
        1000 + i,
        {.CPU = 1, .Mem = 1 << 20},
        {.CPUPercent = 100, .MemoryMB = 512, .Tasks = 64, .IOMBps = 10, .IOPS = 500, .EntryProcs = 20}};
    // CPU use rises with i, without ties or idle accounts, so the busiest 100 are u4900 to u4999.
    // The OOM kills fall on 699, 1399, 2099, 2799, 3499, 4199 and 4899, all below that range,
    // which makes 107 accounts.
    d.totals[name] = {.Faults = {.OOM = i % 700 == 699 ? 1 : 0}, .CPUUsec = static_cast<uint64_t>(i + 1) * 1000};
    // An entry is what gives an account its limits_not_in_force row, here with the value 0;
    // without it there would be 21 series an account, not 22.
    d.inForce[name] = true;
  }
  struct Case {
    config::MetricsAccounts setting;
    size_t accounts, series;
  } cases[] = {
      // 22 of the node; 22 an account: 6 usage, 6 limits, 7 fault kinds,
      // limits in force, CPU and throttled seconds.
      {{}, 5000, 22 + 5000 * 22},
      {{Mode::kBusiest, 100}, 107, 22 + 107 * 22},
      {{Mode::kNone, 0}, 0, 22},
  };
  for (const auto& c : cases) {
    // A new selection for each setting, so that no window carries over. Its first call measures
    // from zero, so the whole totals count as activity.
    agent::AccountSelection sel(c.setting, 60);
    d.selected = sel.Select(sf, d.totals);
    auto text = agent::EncodeMetrics(sf, d);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nvarnholt_lve_exported_accounts " + std::to_string(c.accounts) + "\n"), std::string::npos)
        << c.accounts;
    EXPECT_EQ(Series(*text), c.series) << c.accounts;
    // The busiest are the last hundred, and the OOM-killed are in.
    if (c.setting.mode == Mode::kBusiest) {
      EXPECT_NE(text->find("account=\"u4999\""), std::string::npos);
      EXPECT_NE(text->find("account=\"u0699\""), std::string::npos);
      // u4899 would be next after the busiest hundred but is in through its OOM kill, so u4898 is
      // the highest name that must be missing.
      EXPECT_EQ(text->find("account=\"u4898\""), std::string::npos);
    }
  }
}

// Prometheus' text format can express infinity but JSON cannot. Both encoders refuse the value, so
// the two files do not disagree about it, and the error names the account.
TEST(Metrics, NonFiniteUsageIsRefusedLikeTheStatusFile) {
  store::StatusFile sf = Sample();
  sf.Accounts["alice"].Usage.IO = std::numeric_limits<double>::infinity();
  auto text = agent::EncodeMetrics(sf, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "metrics: usage of alice is not a finite number");
  EXPECT_FALSE(store::EncodeStatus(sf, 0));
}

// One parsed sample: sample name, labels, value.
struct Parsed {
  // The parser names a counter's family without its _total suffix, so the type of
  // varnholt_lve_faults_total is found under varnholt_lve_faults. The sample names in `values`
  // keep the suffix.
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, double> values;      // "name{k=v,...}" (labels sorted) -> value
  // A missing key fails the test and yields -1 instead of inserting a 0 that an expected 0 would
  // match. Where a sample is meant to be absent, look in `values` with count().
  double operator[](const std::string& key) const {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
};

// The script prints one JSON array a line: family, type, sample name, labels, value. A key is
// built as name{k=v,k=v,} with a comma after the last label too, and as name{} when there are no
// labels. Label values are in their unescaped form.
Parsed ParseWithPrometheus(const std::string& path) {
  // Labels come back in key order (nlohmann's object). Debian's interpreter: it carries python3-prometheus-client.
  auto r = base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(60)), "/usr/bin/python3",
                            {testutil::SourceDir() + "/tests/agent/metrics_parse.py", path});
  Parsed p;
  // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(r.status) << r.output;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    auto row = nlohmann::json::parse(line);
    p.types[row[0]] = row[1];
    std::string key = row[2].get<std::string>() + "{";
    for (const auto& [k, v] : row[3].items()) key += k + "=" + v.get<std::string>() + ",";
    p.values[key + "}"] = row[4].get<double>();
  }
  return p;
}

// promtool's lint of a text file (HELP and TYPE lines, names, units,
// counter suffixes) must find nothing. Debian's prometheus package carries
// promtool and scripts/setup installs it: missing, it fails the test under
// CI and is only noted elsewhere.
void ExpectPromtoolClean(const std::string& path) {
  // Only the exact value "true" of CI turns a missing tool into a failure; elsewhere the function
  // returns without checking anything.
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      ADD_FAILURE() << "promtool is missing (scripts/setup installs it)";
    else
      std::fprintf(stderr, "promtool is missing: %s not linted\n", path.c_str());
    return;
  }
  // promtool reads the metrics from standard input, hence the shell for the redirection. The path
  // goes in as $0 rather than into the command text, so its characters need no quoting, and exec
  // makes the exit status promtool's own.
  auto r = base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(60)), "/bin/sh",
                            {"-c", "exec /usr/bin/promtool check metrics < \"$0\"", path});
  EXPECT_TRUE(r.status) << r.output;
  EXPECT_EQ(r.output, "");
}

const char kAnswer[] = R"({"enabled":true,"accounts":[
  {"username":"alice","uid":1001,"limits":{"cpu_percent":50,"memory_mb":512,"tasks":4}},
  {"username":"bo\"b\\","uid":1002}]})";

TEST(Metrics, DaemonTickAgreesWithItsStatusFileUnderPrometheusParser) {
  Harness h;
  ASSERT_TRUE(h.controller.ok());
  // The textfile collector's directory: its group may read the file,
  // nobody else.
  std::filesystem::create_directories(h.dir / "textfile");
  // Root can give the directory a group that is not its own, which shows that the file takes its
  // group from the directory. Another user can count only on its own group being allowed.
  const gid_t collector = ::geteuid() == 0 ? 4242 : ::getegid();
  // An owner of -1 leaves the owner as it is.
  ASSERT_EQ(::chown((h.dir / "textfile").c_str(), static_cast<uid_t>(-1), collector), 0);
  h.cfg->MetricsFile = h.dir / "textfile/lve.prom";
  h.Answer(kAnswer);
  // The report brings in the answer's accounts, so it comes before the ticks that sample them.
  h.daemon->Report(h.ctx, At(1));
  // The first reading is the baseline. Rates and faults come from the difference to the reading
  // two seconds later.
  h.host.Set(1001, {.usec = 1000000, .throttled = 1, .mem = 4096, .pids = 3});
  h.host.Set(1002, {.mem = 8192, .pids = 1});
  h.daemon->Tick(h.ctx, At(2));
  h.host.Set(1001,
             {.usec = 2000000, .throttled = 2, .mem = 8192, .oom = 1, .pids = 5, .pidsMax = 2, .rbytes = 4000000});
  h.daemon->Tick(h.ctx, At(4));

  EXPECT_EQ(daemontest::Mode(h.cfg->MetricsFile), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(h.cfg->MetricsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, collector);
  Parsed p = ParseWithPrometheus(h.cfg->MetricsFile);
  auto sf = store::DecodeStatus(testutil::ReadFileOrDie(h.dir / "run/varnholt/lve-status.json"));
  ASSERT_TRUE(sf) << sf.error().message();
  // Without this an empty account list would pass the loop below without comparing anything.
  ASSERT_EQ(sf->Accounts.size(), 2u);

  EXPECT_EQ(p.types["varnholt_lve_faults"], "counter");
  EXPECT_EQ(p.types["varnholt_lve_cpu_percent"], "gauge");
  EXPECT_EQ(p["varnholt_lve_info{placement=" + sf->Placement + ",version=1.0.3,}"], 1);
  EXPECT_EQ(p["varnholt_lve_enabled{}"], 1);
  EXPECT_EQ(p["varnholt_lve_moved_processes_total{}"], static_cast<double>(sf->Moved));
  // Seconds alone are enough here because the tick falls on a whole second.
  EXPECT_EQ(p["varnholt_lve_updated_timestamp_seconds{}"], static_cast<double>(sf->Updated.sec));
  EXPECT_EQ(p["varnholt_lve_last_report_success_timestamp_seconds{}"],
            static_cast<double>(sf->LastOK.sec) + sf->LastOK.nsec / 1e9);
  EXPECT_EQ(p["varnholt_lve_accounts{}"], 2);
  for (const auto& [name, a] : sf->Accounts) {
    std::string l = "{account=" + name + ",uid=" + std::to_string(a.UID) + ",}";
    EXPECT_EQ(p["varnholt_lve_cpu_percent" + l], a.Usage.CPU) << name;
    EXPECT_EQ(p["varnholt_lve_memory_bytes" + l], static_cast<double>(a.Usage.Mem)) << name;
    EXPECT_EQ(p["varnholt_lve_entry_procs" + l], static_cast<double>(a.Usage.EP)) << name;
    EXPECT_EQ(p["varnholt_lve_tasks" + l], static_cast<double>(a.Usage.NProc)) << name;
    EXPECT_EQ(p["varnholt_lve_io_bytes_per_second" + l], a.Usage.IO) << name;
    EXPECT_EQ(p["varnholt_lve_iops" + l], a.Usage.IOPS) << name;
    // Counted rather than read: bob has no memory limit, and reading a missing sample fails the
    // test.
    EXPECT_EQ(p.values.count("varnholt_lve_limit_memory_bytes" + l), a.Limits.MemoryMB > 0 ? 1u : 0u) << name;
  }
  const std::string alice = "{account=alice,uid=1001,}";
  // Fixed figures as well, since the loop would pass if both files were wrong in the same way. One
  // CPU second over the 2 s interval is 50 percent, and 4000000 bytes read over 2 s are 2000000 a
  // second.
  EXPECT_EQ(p["varnholt_lve_cpu_percent" + alice], 50);
  EXPECT_EQ(p["varnholt_lve_io_bytes_per_second" + alice], 2000000);
  EXPECT_EQ(p["varnholt_lve_limit_memory_bytes" + alice], 536870912);
  EXPECT_EQ(p["varnholt_lve_limit_tasks" + alice], 4);
  EXPECT_EQ(p.values.count("varnholt_lve_limit_iops" + alice), 0u);
  // The second tick's interval: one throttled period, one OOM kill and two
  // task-limit hits of alice's; nothing of bob's.
  const std::string aliceFaults = "varnholt_lve_faults_total{account=alice,kind=";
  EXPECT_EQ(p[aliceFaults + "cpu,uid=1001,}"], 1);
  EXPECT_EQ(p[aliceFaults + "oom,uid=1001,}"], 1);
  EXPECT_EQ(p[aliceFaults + "nproc,uid=1001,}"], 2);
  EXPECT_EQ(p[aliceFaults + "mem,uid=1001,}"], 0);
  EXPECT_EQ(p["varnholt_lve_faults_total{account=bo\"b\\,kind=oom,uid=1002,}"], 0);
  ExpectPromtoolClean(h.cfg->MetricsFile);
}

// The counters of a daemon whose controller never takes a window: they go
// on counting every sample, whatever becomes of the windows, and the
// backlog's losses are counted too. A restarted daemon (a new process: new
// sampler, new daemon) starts every counter from zero, as Prometheus
// expects of a counter.
TEST(Metrics, CountersAcrossWindowsTheControllerNeverTookAndARestart) {
  // The test makes 123 reports, well below 1000, so the controller takes none of them.
  Harness h({"--fail-first", "1000"});
  ASSERT_TRUE(h.controller.ok());
  h.cfg->MetricsFile = h.dir / "lve.prom";
  // No answer will ever bring the accounts, so they come from the state file, which has to be
  // loaded before the first tick.
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,)"
                      R"("limits":{"cpu_percent":50}}]},"applied":null})");
  h.daemon->LoadState();
  // Each second: one CPU second, a quarter of a second throttled, and an
  // OOM kill every tenth second.
  auto use = [&](int sec) {
    // These are running totals, as the kernel keeps them, not amounts per second. The integer
    // division raises the OOM count at 10, 20 and so on: it is 0 at the first reading and 12 at
    // 122.
    h.host.Set(1001, {.usec = static_cast<uint64_t>(sec) * 1000000,
                      .throttled = static_cast<uint64_t>(sec),
                      .oom = static_cast<uint64_t>(sec / 10),
                      .throttledUsec = static_cast<uint64_t>(sec) * 250000});
  };
  // Each failed report leaves a window in the backlog. By the tick at 122 s there have been 121,
  // one more than the 120 that are kept, so the file shows exactly one dropped.
  for (int i = 1; i <= 122; i++) {
    use(i);
    h.daemon->Tick(h.ctx, At(i));
    h.daemon->Report(h.ctx, At(i + 0.5));
  }
  Parsed p = ParseWithPrometheus(h.cfg->MetricsFile);
  const std::string alice = "{account=alice,uid=1001,}";
  // 121 intervals from the first reading at 1 s to the last at 122 s.
  EXPECT_EQ(p["varnholt_lve_cpu_seconds_total" + alice], 121);
  // 121 intervals of 0.25 s. The value is exact in binary, so comparing doubles for equality
  // works.
  EXPECT_EQ(p["varnholt_lve_cpu_throttled_seconds_total" + alice], 30.25);
  EXPECT_EQ(p["varnholt_lve_faults_total{account=alice,kind=oom,uid=1001,}"], 12);
  EXPECT_EQ(p["varnholt_lve_faults_total{account=alice,kind=cpu,uid=1001,}"], 121);
  EXPECT_EQ(p["varnholt_lve_node_cpu_seconds_total{}"], 121);
  EXPECT_EQ(p["varnholt_lve_node_faults_total{kind=oom,}"], 12);
  // The tick at 122 s wrote the file before that second's report failed.
  EXPECT_EQ(p["varnholt_lve_reports_failed_total{}"], 121);
  EXPECT_EQ(p["varnholt_lve_reports_sent_total{}"], 0);
  EXPECT_EQ(p["varnholt_lve_backlog_windows{}"], 120);
  EXPECT_EQ(p["varnholt_lve_backlog_dropped_windows_total{}"], 1);
  EXPECT_EQ(p.types["varnholt_lve_cpu_seconds"], "counter");
  ExpectPromtoolClean(h.cfg->MetricsFile);

  // A new process: its sampler reads the slice afresh.
  h.daemon.reset();
  h.sampler = std::make_unique<sampler::Sampler>(h.host.reader(), h.host.procRoot(), At(200));
  h.daemon = h.NewDaemon();
  // Brings back the accounts and the unsent windows, but not the counters.
  h.daemon->LoadState();
  use(300);
  // The slice's totals stand at 300 CPU seconds and 30 OOM kills, but a first reading is only a
  // baseline, so the new counters stay at 0.
  h.daemon->Tick(h.ctx, At(300));
  p = ParseWithPrometheus(h.cfg->MetricsFile);
  EXPECT_EQ(p["varnholt_lve_cpu_seconds_total" + alice], 0);
  EXPECT_EQ(p["varnholt_lve_cpu_throttled_seconds_total" + alice], 0);
  EXPECT_EQ(p["varnholt_lve_faults_total{account=alice,kind=oom,uid=1001,}"], 0);
  EXPECT_EQ(p["varnholt_lve_reports_failed_total{}"], 0);
  EXPECT_EQ(p["varnholt_lve_backlog_dropped_windows_total{}"], 0);
  use(302);
  h.daemon->Tick(h.ctx, At(302));
  h.daemon->Report(h.ctx, At(302.5));
  use(304);
  h.daemon->Tick(h.ctx, At(304));
  p = ParseWithPrometheus(h.cfg->MetricsFile);
  // From 300 to 304 the slice used 4 CPU seconds and was throttled for 4 * 0.25 = 1 s. The OOM
  // total stays at 30 throughout, so no kill is counted.
  EXPECT_EQ(p["varnholt_lve_cpu_seconds_total" + alice], 4);
  EXPECT_EQ(p["varnholt_lve_cpu_throttled_seconds_total" + alice], 1);
  EXPECT_EQ(p["varnholt_lve_faults_total{account=alice,kind=oom,uid=1001,}"], 0);
  EXPECT_EQ(p["varnholt_lve_reports_failed_total{}"], 1);
  // The windows of the first process came back from the disk, the oldest
  // beyond the bound dropped again by the new one.
  EXPECT_EQ(p["varnholt_lve_backlog_windows{}"], 120);
  EXPECT_EQ(p["varnholt_lve_backlog_dropped_windows_total{}"], 1);
}

// The same failure repeated is logged once; a successful write in between makes the next failure
// worth a line again.
TEST(Metrics, NothingWrittenWithoutTheKeyAndAFailureIsLoggedOnce) {
  Harness h;
  h.daemon->Tick(h.ctx, At(1));
  EXPECT_TRUE(h.lines.With("metrics").empty());

  // The path can be set on a running daemon and takes effect at the next tick. Its directory does
  // not exist yet, so the three ticks fail alike.
  h.cfg->MetricsFile = h.dir / "missing-dir/lve.prom";
  for (int i = 2; i <= 4; i++) h.daemon->Tick(h.ctx, At(i));
  auto warns = h.lines.With("msg=\"metrics file not written\"");
  ASSERT_EQ(warns.size(), 1u);
  // The error names the .tmp file, because the text is written under that name first.
  EXPECT_NE(warns[0].find(" path=" + h.cfg->MetricsFile + " err=\"open " + h.cfg->MetricsFile +
                          ".tmp: no such file or directory\""),
            std::string::npos)
      << warns[0];

  // Writing any file here creates the directory, which lets the next tick succeed.
  testutil::WriteFile(h.dir / "missing-dir/.keep", "");
  h.daemon->Tick(h.ctx, At(5));
  // rfind with position 0 matches at the start only, so this asks whether the file begins with the
  // first HELP line.
  EXPECT_EQ(testutil::ReadFileOrDie(h.cfg->MetricsFile).rfind("# HELP varnholt_lve_info ", 0), 0u);
  std::filesystem::remove_all(h.dir / "missing-dir");
  // The directory is gone again and the success at 5 s has ended the earlier silence: this failure
  // gives the second warning.
  h.daemon->Tick(h.ctx, At(6));
  EXPECT_EQ(h.lines.With("msg=\"metrics file not written\"").size(), 2u);
}

}  // namespace
