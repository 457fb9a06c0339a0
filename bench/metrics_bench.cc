// The metrics file's write at one tick of a 5,000-account node: encoding
// the whole text and writing it to its file, as Daemon::writeMetrics does,
// with the input maps copied as the daemon copies them from the sampler.
//
// Measured against the writer as it was before the counters and the
// cardinality setting (a copy below, `peer`), in the same run, rounds of
// the two alternating: the write with every account's series, which now
// holds the counters too, within 1.1x of the peer's (goal). Also printed:
// the series of each "metrics_accounts" setting at 5,000 accounts and the
// time of each write.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/metrics.h"
#include "agent/metrics_accounts.h"
#include "base/files.h"
#include "base/json_writer.h"

namespace peer {

using agent::EscapeLabel;

// The writer before the counters, as it was: EncodeMetrics and its helpers.
namespace {

// The JSON writer's number text: whole numbers as integers (10000000, not
// 1e+07), others in the shortest text that reads back as the same double.
// The exposition format's own words for what JSON has none.
std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // AppendDouble appends to the string, so it starts from an empty one.
  std::string out;
  base::json::Writer::AppendDouble(&out, v);
  return out;
}

std::string Seconds(const base::Time& t) {
  // A zero time becomes a bare 0, which is what the help text of the last successful report
  // promises before the first one.
  if (t.IsZero()) return "0";
  // 10 s and 250000000 ns give 10.25. For present-day Unix times a double resolves about a quarter
  // of a microsecond, so finer digits are lost.
  return Num(static_cast<double>(t.sec) + t.nsec / 1e9);
}

// One family at a time: its HELP and TYPE lines, then its samples.
class Text {
 public:
  // Keeps a reference and only appends, so the string must outlive this object and may already
  // hold text.
  explicit Text(std::string* out) : out_(*out) {}
  void Family(const char* name, const char* type, const char* help) {
    // Remembered for the samples that follow: a Sample belongs to the latest Family call, so
    // Family has to come first.
    name_ = name;
    out_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
  }
  // labels: the inside of the braces, already escaped; empty for none.
  void Sample(const std::string& labels, const std::string& value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }

 private:
  std::string& out_;
  std::string name_;
};

// Returns the labels without braces or a trailing comma, so a caller can append more, as
// WriteFaults does with kind. Only the name needs escaping; the uid is digits. For example:
// account="acct01000",uid="2000".
std::string AccountLabels(const std::string& name, const store::StatusAcct& a) {
  return "account=\"" + EscapeLabel(name) + "\",uid=\"" + std::to_string(a.UID) + "\"";
}

// One per-account family as data. WriteGauges calls value once for each account, so a new gauge is
// a new table entry and needs no new loop.
struct Gauge {
  const char* name;
  const char* help;
  std::function<std::string(const store::StatusAcct&)> value;  // empty: no sample
};

// Table order is the order of the families in the file. These functions never return empty text,
// so every account gets a sample in each, zeros included.
const Gauge kUsage[] = {
    {"varnholt_lve_cpu_percent", "CPU use in percent of one CPU over the last sampling interval.",
     [](const store::StatusAcct& a) { return Num(a.Usage.CPU); }},
    {"varnholt_lve_memory_bytes", "Memory in use by the account's slice, bytes.",
     [](const store::StatusAcct& a) { return std::to_string(a.Usage.Mem); }},
    {"varnholt_lve_entry_procs", "Entry processes (PHP workers) of the account.",
     [](const store::StatusAcct& a) { return std::to_string(a.Usage.EP); }},
    {"varnholt_lve_tasks", "Tasks (processes and threads) in the account's slice.",
     [](const store::StatusAcct& a) { return std::to_string(a.Usage.NProc); }},
    {"varnholt_lve_io_bytes_per_second", "Disk IO, read plus write, bytes per second.",
     [](const store::StatusAcct& a) { return Num(a.Usage.IO); }},
    {"varnholt_lve_iops", "Disk IO operations, read plus write, per second.",
     [](const store::StatusAcct& a) { return Num(a.Usage.IOPS); }},
};

// A limit of zero or less is no limit: no sample rather than a 0 that
// would read as "nothing allowed".
std::string Limit(int64_t v, double unit) { return v > 0 ? Num(static_cast<double>(v) * unit) : ""; }

// The factors turn the configured units into the ones the names state. Memory counts in 1048576s,
// so 1024 becomes 1073741824; IO counts in millions, so 50 becomes 50000000.
const Gauge kLimits[] = {
    {"varnholt_lve_limit_cpu_percent", "CPU limit in percent of one CPU; absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.CPUPercent, 1); }},
    {"varnholt_lve_limit_memory_bytes", "Memory limit in bytes; absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.MemoryMB, 1048576); }},
    {"varnholt_lve_limit_tasks", "Task limit; absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.Tasks, 1); }},
    {"varnholt_lve_limit_io_bytes_per_second",
     "IO bandwidth limit in bytes per second, for reads and for writes each; absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.IOMBps, 1e6); }},
    {"varnholt_lve_limit_iops", "IO operations limit per second, for reads and for writes each; absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.IOPS, 1); }},
    {"varnholt_lve_limit_entry_procs", "Entry process limit (counted as faults, not enforced); absent when unlimited.",
     [](const store::StatusAcct& a) { return Limit(a.Limits.EntryProcs, 1); }},
};

// The node-wide families, one sample each whatever the number of accounts.
void WriteHeader(Text& t, const store::StatusFile& sf) {
  t.Family("varnholt_lve_info", "gauge", "Agent version and placement mode (off, events or sweep); always 1.");
  // The facts are in the labels and the value is a constant 1. Both strings are escaped, since a
  // raw quote or newline would break the line.
  t.Sample("version=\"" + EscapeLabel(sf.Version) + "\",placement=\"" + EscapeLabel(sf.Placement) + "\"", "1");
  t.Family("varnholt_lve_enabled", "gauge", "1 when the controller's desired state enables limits and placement.");
  t.Sample("", sf.Enabled ? "1" : "0");
  t.Family("varnholt_lve_updated_timestamp_seconds", "gauge", "Time of the sampling tick that wrote this file.");
  t.Sample("", Seconds(sf.Updated));
  t.Family("varnholt_lve_last_report_success_timestamp_seconds", "gauge",
           "Time of the last successful report since the daemon started; 0 before the first.");
  t.Sample("", Seconds(sf.LastOK));
  t.Family("varnholt_lve_last_report_failed", "gauge", "1 when the last report to the controllers failed.");
  // Only whether LastError is empty counts; its text is not exported.
  t.Sample("", sf.LastError.empty() ? "0" : "1");
  t.Family("varnholt_lve_moved_processes_total", "counter",
           "Processes moved into their account slices since the daemon started.");
  t.Sample("", std::to_string(sf.Moved));
  t.Family("varnholt_lve_accounts", "gauge", "Accounts in the desired state.");
  t.Sample("", std::to_string(sf.Accounts.size()));
}

// Loops over accounts inside one family because the exposition format wants all lines of a metric
// in one group. HELP and TYPE are written even if no account yields a sample.
void WriteGauges(Text& t, const store::StatusFile& sf, const Gauge& g) {
  t.Family(g.name, "gauge", g.help);
  for (const auto& [name, a] : sf.Accounts) {
    std::string v = g.value(a);
    if (!v.empty()) t.Sample(AccountLabels(name, a), v);
  }
}

// Driven by the accounts in sf, not by the faults map: a fault entry for an account that sf lacks
// is not written, and an account without an entry still gets all its kinds.
void WriteFaults(Text& t, const store::StatusFile& sf, const std::map<std::string, records::Faults>& faults) {
  t.Family("varnholt_lve_faults_total", "counter",
           "Times the account hit a limit since the daemon started, by kind (cpu, mem, oom, nproc, ep, io, iops).");
  for (const auto& [name, a] : sf.Accounts) {
    auto it = faults.find(name);
    records::Faults f = it == faults.end() ? records::Faults{} : it->second;
    const std::pair<const char*, int64_t> kinds[] = {{"cpu", f.CPU},     {"mem", f.Mem}, {"oom", f.OOM},
                                                     {"nproc", f.NProc}, {"ep", f.EP},   {"io", f.IO},
                                                     {"iops", f.IOPS}};
    // Seven lines per account, so 35,000 at 5,000 accounts: the largest family here. The kind
    // label is joined to the account's labels with a comma.
    for (const auto& [kind, n] : kinds) t.Sample(AccountLabels(name, a) + ",kind=\"" + kind + "\"", std::to_string(n));
  }
}

// Unlike the fault counts, an account with no entry gets no sample, so a missing snapshot can't be
// read as a time of 0.
void WriteSnapshots(Text& t, const store::StatusFile& sf, const std::map<std::string, base::Time>& snapshots) {
  t.Family("varnholt_lve_last_fault_snapshot_timestamp_seconds", "gauge",
           "Time of the account's last fault snapshot since the daemon started (varnholt-lve faults ACCOUNT); "
           "absent before the first.");
  for (const auto& [name, a] : sf.Accounts)
    if (auto it = snapshots.find(name); it != snapshots.end()) t.Sample(AccountLabels(name, a), Seconds(it->second));
}

// The map says "in force" and the metric says "not in force", so the value is inverted: true
// writes 0, false writes 1. An account missing from the map gets no line, which keeps unknown
// apart from both.
void WriteNotInForce(Text& t, const store::StatusFile& sf, const std::map<std::string, bool>& inForce) {
  t.Family("varnholt_lve_limits_not_in_force", "gauge",
           "1 while the account's limits are not in force on its slice (pending, or setting them failed: "
           "varnholt-lve limits ACCOUNT); 0 when they are.");
  for (const auto& [name, a] : sf.Accounts)
    if (auto it = inForce.find(name); it != inForce.end()) t.Sample(AccountLabels(name, a), it->second ? "0" : "1");
}

// Checks just the usage fields that are written through Num; the other three are whole numbers.
bool Finite(const records::Usage& u) { return std::isfinite(u.CPU) && std::isfinite(u.IO) && std::isfinite(u.IOPS); }
}  // namespace

base::Result<std::string> EncodeMetrics(const store::StatusFile& sf,
                                        const std::map<std::string, records::Faults>& faults,
                                        const std::map<std::string, base::Time>& snapshots,
                                        const std::map<std::string, bool>& inForce) {
  // Runs before any text is built: one account with a NaN or infinite usage fails the whole
  // encoding, and the error names that account.
  for (const auto& [name, a] : sf.Accounts)
    if (!Finite(a.Usage)) return base::Fail("metrics: usage of " + name + " is not a finite number");
  std::string out;
  Text t(&out);
  WriteHeader(t, sf);
  for (const Gauge& g : kUsage) WriteGauges(t, sf, g);
  for (const Gauge& g : kLimits) WriteGauges(t, sf, g);
  WriteFaults(t, sf, faults);
  WriteSnapshots(t, sf, snapshots);
  WriteNotInForce(t, sf, inForce);
  return out;
}

}  // namespace peer

namespace {

constexpr int kAccounts = 5000;
// Fifteen rounds of ten writes make 150 timed writes for each writer. An odd number of rounds
// gives the median a true middle value.
constexpr int kRounds = 15;
constexpr int kPerRound = 10;
constexpr double kGoal = 1.1;

// What the sampler and the enforcement file hold at a tick: usage of the
// shape a sampler produces, all six limits, faults on a few accounts and
// fault snapshots of some of those.
struct Node {
  store::StatusFile sf;
  std::map<std::string, sampler::Totals> totals;
  std::map<std::string, records::Faults> faults;
  std::map<std::string, base::Time> snapshots;
  // Kept as a list because each writer builds its own map from it, and that work is part of the
  // timed write.
  std::vector<std::pair<std::string, bool>> enforced;  // the enforcement file's accounts
};

Node MakeNode() {
  Node n;
  // The fixed seed makes every run of a build encode the same values. Draws happen in the order
  // they are written, so adding or moving one changes all later values.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> cpu(0, 400), io(0, 5e7), iops(0, 3000);
  std::uniform_int_distribution<uint64_t> mem(1 << 20, 4ull << 30), usec(0, 1ull << 40);
  std::uniform_int_distribution<int64_t> small(0, 60);
  n.sf.Version = "1.0.3";
  n.sf.Updated = base::Time{1740830400, 250000000, 0, 0};
  n.sf.Enabled = true;
  n.sf.Placement = "events";
  n.sf.Moved = 1234;
  n.sf.LastOK = base::Time{1740830390, 0, 0, 0};
  for (int i = 0; i < kAccounts; i++) {
    char name[32];
    // Names run from acct01000 to acct35993, all of one width, so they are created in sorted
    // order. NewWrite's insertion hint profits from that.
    std::snprintf(name, sizeof name, "acct%05d", i * 7 + 1000);
    auto round1 = [](double v) { return std::round(v * 10) / 10; };
    n.sf.Accounts[name] = {
        2000 + i,
        {round1(cpu(rng)), mem(rng), small(rng) / 10, small(rng), round1(io(rng)), round1(iops(rng))},
        {.CPUPercent = 100, .MemoryMB = 1024, .Tasks = 200, .IOMBps = 50, .IOPS = 1000, .EntryProcs = 20}};
    records::Faults f;
    // Every tenth account, 500 in all, may have faults; the rest still get an entry with zeros.
    if (i % 10 == 0) f = {.CPU = small(rng), .Mem = small(rng) / 20, .OOM = small(rng) / 30};
    n.faults[name] = f;
    // Holds the same faults as n.faults, so both writers encode equal fault counts.
    n.totals[name] = {.Faults = f, .CPUUsec = usec(rng), .ThrottledUsec = usec(rng) / 100};
    // Every 40th account, 125 in all. These are also multiples of ten, so they fall among the
    // accounts given faults.
    if (i % 40 == 0) n.snapshots[name] = base::Time{1740830000 + i, 0, 0, 0};
    // False for every 97th account, 52 of them, so both values of the gauge occur.
    n.enforced.emplace_back(name, i % 97 != 0);
  }
  return n;
}

base::Status WriteFile(const std::string& path, std::string_view data) {
  struct stat dir;
  // Keeps the slash: "/tmp/x/lve.prom" gives "/tmp/x/". Without a slash, npos + 1 wraps to 0 and
  // the result is empty, which the next line reads as the current directory.
  std::string parent = path.substr(0, path.rfind('/') + 1);
  bool found = ::stat(parent.empty() ? "." : parent.c_str(), &dir) == 0;
  // The file is given its directory's group, which 0640 lets read it. If stat failed, the group is
  // -1, the value chown takes as "leave unchanged".
  return base::WriteAtomic(path, data, 0640, found ? dir.st_gid : static_cast<gid_t>(-1));
}

// Counts the lines that don't start with #, one per sample. The text must end in a newline, as
// Text's output does: the step past the last one then lands on size() and ends the loop.
size_t Series(const std::string& text) {
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    if (text[at] != '#') lines++;
  return lines;
}

// One write as the peer's daemon made it.
size_t PeerWrite(const Node& n, const std::string& path) {
  std::map<std::string, bool> inForce;
  for (const auto& [name, ok] : n.enforced) inForce[name] = ok;
  // The copies stand for the daemon's own copying from the sampler, so they belong inside the
  // timed write.
  std::map<std::string, records::Faults> faults = n.faults;
  std::map<std::string, base::Time> snapshots = n.snapshots;
  auto text = peer::EncodeMetrics(n.sf, faults, snapshots, inForce);
  // Aborts because a failed write would otherwise be timed as a fast one.
  if (!text || !WriteFile(path, *text)) std::abort();
  return text->size();
}

// One write as the daemon makes it now.
size_t NewWrite(const Node& n, const std::string& path, agent::AccountSelection& sel, std::string* keep = nullptr) {
  agent::MetricsData d;
  // Hinting at the end makes each insertion constant time on average when names arrive sorted, as
  // MakeNode's do; other orders still give a correct map.
  for (const auto& [name, ok] : n.enforced) d.inForce.emplace_hint(d.inForce.end(), name, ok);
  d.totals = n.totals;
  d.snapshots = n.snapshots;
  d.node = {.ReportsSent = 100, .ReportsFailed = 3, .WindowsDropped = 0, .BacklogWindows = 1};
  // Must follow the copy of the totals, which the selection takes as input.
  d.selected = sel.Select(n.sf, d.totals);
  auto text = agent::EncodeMetrics(n.sf, d);
  if (!text || !WriteFile(path, *text)) std::abort();
  // An extra copy of the text, so main asks for it only in a write it doesn't time.
  if (keep) *keep = *text;
  return text->size();
}

// Takes a copy, as sorting reorders it. Needs at least one value; an even count gives the upper of
// the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double MsPerWrite(F write) {
  // A steady clock, so a change of the system time can't distort the result.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPerRound; i++) write();
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / kPerRound;
}

}  // namespace

int main() {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/metrics-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl, path = dir + "/lve.prom";
  const Node node = MakeNode();
  using Mode = config::MetricsAccounts::Mode;
  // One selection serves all rounds, as in a daemon that keeps running, so whatever it holds
  // carries over between writes.
  agent::AccountSelection all({}, 60);

  std::vector<double> peerMs, newMs;
  size_t peerBytes = 0, newBytes = 0;
  for (int r = 0; r < kRounds; r++) {
    // Each round times both writers back to back on the same path, so a slow spell of the machine
    // tends to hit both and not skew the ratio.
    peerMs.push_back(MsPerWrite([&] { peerBytes = PeerWrite(node, path); }));
    newMs.push_back(MsPerWrite([&] { newBytes = NewWrite(node, path, all); }));
  }
  const double peer = Median(peerMs), now = Median(newMs), ratio = now / peer;
  std::printf("metrics write at %d accounts, every account: %.2f ms (%zu bytes); peer (before the counters): "
              "%.2f ms (%zu bytes)\n",
              kAccounts, now, newBytes, peer, peerBytes);

  struct Setting {
    const char* name;
    config::MetricsAccounts setting;
  } settings[] = {{"all", {}}, {"100 busiest", {Mode::kBusiest, 100}}, {"none", {Mode::kNone, 0}}};
  for (const auto& s : settings) {
    // A fresh selection for each setting, so nothing carries over from the previous one.
    agent::AccountSelection sel(s.setting, 60);
    std::string text;
    // An untimed write that supplies the text for the series and byte counts; the timed ones
    // follow.
    NewWrite(node, path, sel, &text);
    std::vector<double> ms;
    for (int r = 0; r < 5; r++) ms.push_back(MsPerWrite([&] { NewWrite(node, path, sel); }));
    std::printf(
        "metrics_accounts %s at %d accounts (every tenth with faults): %zu series, %zu bytes, %.2f ms a write\n",
        s.name, kAccounts, Series(text), text.size(), Median(ms));
  }
  // The verdict uses the unrounded ratio, so 1.104 prints as 1.10x and still counts as missed.
  std::printf("goal: metrics write per tick at %d accounts <= %.1fx the peer's measured: %.2fx %s\n", kAccounts, kGoal,
              ratio, ratio <= kGoal ? "met" : "MISSED");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  // The exit status carries the verdict, so a script can act on it without reading the output.
  return ratio <= kGoal ? 0 : 1;
}
