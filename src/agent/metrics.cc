/*
 * Renders one sampling tick's figures as the metrics text that a textfile collector reads.
 * Daemon::writeMetrics gathers the status, the enforcement states, the sampler's totals and the
 * node's counts into a MetricsData; EncodeMetrics turns the selected accounts into rows once and
 * writes the families from them. The usage history's families are appended last, and the whole
 * text, or the error that prevented it, goes to the output file. The maps looked up by username
 * must be in the same order as the accounts, because they are walked side by side.
 */
#include "agent/metrics.h"

#include <cmath>
#include <cstdint>
#include <expected>
#include <utility>

#include "agent/daemon.h"
#include "base/files.h"
#include "base/json_writer.h"

namespace agent {

namespace {

using metrics::AccountRow;
using metrics::Text;

// One per-account gauge: writes the account's sample, or none.
struct Gauge {
  const char* name;
  const char* help;
  // A plain function pointer, so the lambdas in the tables cannot capture anything. It may write
  // no sample at all, as the limit gauges do for an unlimited account.
  void (*put)(Text&, const std::string& labels, const store::StatusAcct&);
};

// The table's order is the order of the families in the file.
const Gauge kUsage[] = {
    {"varnholt_lve_cpu_percent", "CPU use in percent of one CPU over the last sampling interval.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Num(l, a.Usage.CPU); }},
    {"varnholt_lve_memory_bytes", "Memory in use by the account's slice, bytes.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Uint(l, a.Usage.Mem); }},
    {"varnholt_lve_entry_procs", "Entry processes (PHP workers) of the account.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Int(l, a.Usage.EP); }},
    {"varnholt_lve_tasks", "Tasks (processes and threads) in the account's slice.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Int(l, a.Usage.NProc); }},
    {"varnholt_lve_io_bytes_per_second", "Disk IO, read plus write, bytes per second.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Num(l, a.Usage.IO); }},
    {"varnholt_lve_iops", "Disk IO operations, read plus write, per second.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { t.Num(l, a.Usage.IOPS); }},
};

// A limit of zero or less is no limit: no sample rather than a 0 that
// would read as "nothing allowed".
void Limit(Text& t, const std::string& labels, int64_t v, double unit) {
  // The value becomes a double before the multiplication, so a huge limit cannot overflow the
  // integer. A memory limit of 512 with unit 1048576 gives 536870912.
  if (v > 0) t.Num(labels, static_cast<double>(v) * unit);
}

// Each limit is converted to the unit its help text names. Memory counts in units of 1048576 bytes
// but IO in decimal millions: an IOMBps of 10 is written as 10000000 bytes per second.
const Gauge kLimits[] = {
    {"varnholt_lve_limit_cpu_percent", "CPU limit in percent of one CPU; absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.CPUPercent, 1); }},
    {"varnholt_lve_limit_memory_bytes", "Memory limit in bytes; absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.MemoryMB, 1048576); }},
    {"varnholt_lve_limit_tasks", "Task limit; absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.Tasks, 1); }},
    {"varnholt_lve_limit_io_bytes_per_second",
     "IO bandwidth limit in bytes per second, for reads and for writes each; absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.IOMBps, 1e6); }},
    {"varnholt_lve_limit_iops", "IO operations limit per second, for reads and for writes each; absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.IOPS, 1); }},
    {"varnholt_lve_limit_entry_procs", "Entry process limit (counted as faults, not enforced); absent when unlimited.",
     [](Text& t, const std::string& l, const store::StatusAcct& a) { Limit(t, l, a.Limits.EntryProcs, 1); }},
};

void WriteHeader(Text& t, const store::StatusFile& sf) {
  t.Family("varnholt_lve_info", "gauge", "Agent version and placement mode (off, events or sweep); always 1.");
  // Both values are put between quotes, so they are escaped first; a quote or newline in one would
  // otherwise break the line.
  t.Uint("version=\"" + EscapeLabel(sf.Version) + "\",placement=\"" + EscapeLabel(sf.Placement) + "\"", 1);
  t.Family("varnholt_lve_enabled", "gauge", "1 when the controller's desired state enables limits and placement.");
  t.Uint({}, sf.Enabled ? 1 : 0);
  t.Family("varnholt_lve_updated_timestamp_seconds", "gauge", "Time of the sampling tick that wrote this file.");
  t.Seconds({}, sf.Updated);
  t.Family("varnholt_lve_last_report_success_timestamp_seconds", "gauge",
           "Time of the last successful report since the daemon started; 0 before the first.");
  t.Seconds({}, sf.LastOK);
  t.Family("varnholt_lve_last_report_failed", "gauge", "1 when the last report to the controllers failed.");
  t.Uint({}, sf.LastError.empty() ? 0 : 1);
  t.Family("varnholt_lve_moved_processes_total", "counter",
           "Processes moved into their account slices since the daemon started.");
  t.Uint({}, sf.Moved);
  t.Family("varnholt_lve_accounts", "gauge", "Accounts in the desired state.");
  t.Uint({}, sf.Accounts.size());
}

// Writes one sample per account and fault kind, zeros included, so a counter is already there at 0
// before the first fault and its first increase can be seen.
void WriteFaults(Text& t, const std::vector<AccountRow>& rows) {
  // Built on the first call and kept, since the list of kinds is fixed; the names come from the
  // same table as the samples, so the help text cannot fall behind it.
  static const std::string help = [] {
    std::string kinds;
    for (const auto& c : records::kFaultClasses) kinds += (kinds.empty() ? "" : ", ") + std::string(c.name);
    return "Times the account hit a limit since the daemon started, by kind (" + kinds + ").";
  }();
  t.Family("varnholt_lve_faults_total", "counter", help.c_str());
  for (const AccountRow& r : rows) {
    // Zeroed first: an account without totals keeps these zeros.
    int64_t counts[records::kFaultClasses.size()] = {};
    if (r.totals) metrics::FaultCounts(r.totals->Faults, counts);
    for (size_t i = 0; i < records::kFaultClasses.size(); i++) t.Int(r.labels, counts[i], metrics::KindLabel(i));
  }
}

void WriteSnapshots(Text& t, const std::vector<AccountRow>& rows) {
  t.Family("varnholt_lve_last_fault_snapshot_timestamp_seconds", "gauge",
           "Time of the account's last fault snapshot since the daemon started (varnholt-lve faults ACCOUNT); "
           "absent before the first.");
  for (const AccountRow& r : rows)
    if (r.snapshot) t.Seconds(r.labels, *r.snapshot);
}

// The sample is the reverse of the row's inForce: 1 there is written as 0 here. A negative inForce
// means the state is not known, and the account gets no sample rather than a misleading 0.
void WriteNotInForce(Text& t, const std::vector<AccountRow>& rows) {
  t.Family("varnholt_lve_limits_not_in_force", "gauge",
           "1 while the account's limits are not in force on its slice (pending, or setting them failed: "
           "varnholt-lve limits ACCOUNT); 0 when they are.");
  for (const AccountRow& r : rows)
    if (r.inForce >= 0) t.Uint(r.labels, r.inForce ? 0 : 1);
}

// A target of zero means there is no reserve to report, so both families are left out, headers
// included.
void WriteReserve(Text& t, const ReserveFigures& r) {
  if (r.target == 0) return;
  t.Family("varnholt_lve_backlog_reserve_bytes", "gauge",
           "Disk space held for the report backlog in state_dir, bytes; below the target while a full disk "
           "spends it.");
  t.Uint({}, r.held);
  t.Family("varnholt_lve_backlog_reserve_target_bytes", "gauge",
           "The report backlog's disk reserve when whole, bytes.");
  t.Uint({}, r.target);
}

// Checks just the usage figures written as floating-point numbers; the others are integers and
// cannot be infinite or NaN.
bool Finite(const records::Usage& u) { return std::isfinite(u.CPU) && std::isfinite(u.IO) && std::isfinite(u.IOPS); }

// The entry of `name` in a map by username, walked in step with the
// accounts (both in username order); null when it has none.
template <typename Map>
const typename Map::mapped_type* Find(typename Map::const_iterator& it, const Map& m, const std::string& name) {
  while (it != m.end() && it->first < name) ++it;
  // The iterator rests on the match or on the first larger name, so a missing entry does not cost
  // the next account its own. With entries a and c and accounts a, b, c, the lookup of b stops at
  // c and returns null, then c matches. It never moves back: a name out of order would be missed.
  return it != m.end() && it->first == name ? &it->second : nullptr;
}

// The accounts with series, each looked up once.
std::vector<AccountRow> Rows(const store::StatusFile& sf, const MetricsData& d) {
  // The rows hold pointers into sf and d, so both must outlive them and stay unchanged while the
  // rows are in use.
  std::vector<AccountRow> rows;
  rows.reserve(sf.Accounts.size());
  auto totals = d.totals.begin();
  auto snaps = d.snapshots.begin();
  auto force = d.inForce.begin();
  size_t i = 0;
  for (const auto& [name, a] : sf.Accounts) {
    // An empty selection means every account. Otherwise it holds one flag per account in the order
    // of sf.Accounts, and i advances for skipped accounts too, which keeps the flags aligned. The
    // map iterators need no step here, because the next lookup passes over the skipped names.
    if (!d.selected.empty() && !d.selected[i++]) continue;
    AccountRow& r = rows.emplace_back();
    r.acct = &a;
    // The label text is built once per account and used again by the families that follow; only
    // the username needs escaping, as the uid is a number.
    r.labels = "account=\"";
    r.labels += EscapeLabel(name);
    r.labels += "\",uid=\"";
    r.labels += std::to_string(a.UID);
    r.labels += '"';
    r.totals = Find(totals, d.totals, name);
    r.snapshot = Find(snaps, d.snapshots, name);
    if (const bool* f = Find(force, d.inForce, name)) r.inForce = *f ? 1 : 0;
  }
  return rows;
}

}  // namespace

// Escapes the three characters that the text format treats specially inside a quoted label value:
// backslash, double quote and newline. Other bytes pass unchanged. The reserved size is just a
// start, as each escape adds one byte.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Every account is checked before anything is written, also those the selection leaves out, so one
// figure that is not finite fails the whole text and never yields half of it.
base::Result<std::string> EncodeMetrics(const store::StatusFile& sf, const MetricsData& d) {
  for (const auto& [name, a] : sf.Accounts)
    if (!Finite(a.Usage)) return base::Fail("metrics: usage of " + name + " is not a finite number");
  const std::vector<AccountRow> rows = Rows(sf, d);
  // Counted over all accounts with a known state, not over the rows, so the node's figure does not
  // shrink when a selection leaves accounts out.
  size_t notInForce = 0;
  for (const auto& [name, inForce] : d.inForce) notInForce += inForce ? 0 : 1;
  std::string out;
  // About 24 samples an account, each its name, labels and a number.
  size_t labels = 0;
  for (const AccountRow& r : rows) labels += r.labels.size();
  // The 48 stands for a sample's name and number beside its labels. For 1,000 rows with 30 bytes
  // of labels each this reserves 4096 + 24 * (30000 + 48000) = 1876096 bytes. A low estimate costs
  // a reallocation, nothing more.
  out.reserve(4096 + 24 * (labels + 48 * rows.size()));
  Text t(&out);
  WriteHeader(t, sf);
  // Families outside, accounts inside: the format wants all samples of a family together below its
  // header.
  for (const Gauge& g : kUsage) {
    t.Family(g.name, "gauge", g.help);
    for (const AccountRow& r : rows) g.put(t, r.labels, *r.acct);
  }
  for (const Gauge& g : kLimits) {
    t.Family(g.name, "gauge", g.help);
    for (const AccountRow& r : rows) g.put(t, r.labels, *r.acct);
  }
  WriteFaults(t, rows);
  WriteSnapshots(t, rows);
  WriteNotInForce(t, rows);
  WriteReserve(t, d.reserve);
  // Takes the totals of all accounts, while the row count tells how many of them have series.
  metrics::WriteNodeCounters(t, d.node, d.totals, notInForce, rows.size());
  metrics::WriteAccountCounters(t, rows);
  return out;
}

// Its text is appended to that of EncodeMetrics, so no family name may occur in both.
std::string EncodeHistoryMetrics(const store::HistoryState& state, bool failing) {
  std::string out;
  Text t(&out);
  t.Family("varnholt_lve_history_bytes", "gauge", "Size of the usage history, its file and WAL together, bytes.");
  t.Int("", state.bytes);
  t.Family("varnholt_lve_history_max_bytes", "gauge", "Bound of the usage history's file and WAL together, bytes.");
  // A bound of zero or less in the state falls back to the built-in one, so the size can be
  // compared with a real bound.
  t.Int("", state.maxBytes > 0 ? state.maxBytes : store::kHistoryMaxBytes);
  t.Family("varnholt_lve_history_last_write_timestamp_seconds", "gauge",
           "End of the last window written to the usage history; 0 before the first.");
  t.Int("", state.lastWrite);
  t.Family("varnholt_lve_history_dropped_rows_total", "counter",
           "Rows of the usage history dropped to make room at its bound (the oldest of the finest resolution first).");
  t.Int("", state.dropped);
  t.Family("varnholt_lve_history_write_failed", "gauge", "1 while writing the usage history fails.");
  t.Int("", failing ? 1 : 0);
  return out;
}

// Reads main-loop fields without mu_, so it must be called on that thread.
NodeCounters Daemon::nodeCounters() const {
  return {.ReportsSent = reportsSent_,
          .ReportsFailed = reportsFailed_,
          .WindowsDropped = windows_.Dropped(),
          .BacklogWindows = windows_.Pending()};
}

void Daemon::writeMetrics(const store::StatusFile& sf, const store::EnforcementFile& ef) {
  MetricsData d;
  // Any state other than kApplied counts as not in force, whether pending or failed. The hint at
  // the end makes each insertion cheap when the names come in order; it does not affect the result
  // otherwise.
  for (const auto& [name, e] : ef.Accounts) d.inForce.emplace_hint(d.inForce.end(), name, e.State == store::kApplied);
  d.totals = sampler_->AccountTotals();
  d.snapshots = sampler_->LastSnapshots();
  d.node = nodeCounters();
  const Reserve& r = windows_.BacklogReserve();
  d.reserve = {r.Held(), r.Target()};
  // Made once and kept for later ticks, so the account choice and report period it was given are
  // those of the first write.
  if (!metricsSelection_)
    metricsSelection_.emplace(cfg_->MetricsAccounts, static_cast<double>(cfg_->LVE.ReportSeconds));
  // Needs d.totals, so the sampler is asked first.
  d.selected = metricsSelection_->Select(sf, d.totals);
  auto data = EncodeMetrics(sf, d);
  // When encoding failed, data holds the error and the history families are skipped with the rest.
  if (data) *data += EncodeHistoryMetrics(windows_.HistoryHealth(), windows_.HistoryFailing());
  // Compared at every write, so a changed path gets a new output file at the next tick.
  if (!metricsFile_ || metricsFile_->Path() != cfg_->MetricsFile)
    // The file names every account with its usage: readable by root and by
    // the group of its directory (the textfile collector's), no one else.
    metricsFile_.emplace(
        log_, OutputFile::Target{.path = cfg_->MetricsFile, .what = "metrics file", .mode = 0640, .dirGroup = true});
  // Handed over even when it holds an error, so the output file learns of a failed encoding as
  // well as of a good text.
  metricsFile_->Write(data);
}

}  // namespace agent
