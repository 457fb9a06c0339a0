#include "agent/metrics.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "agent/daemon.h"
#include "base/files.h"
#include "base/json_writer.h"

namespace agent {

namespace {

// The JSON writer's number text: whole numbers as integers (10000000, not
// 1e+07), others in the shortest text that reads back as the same double.
// The exposition format's own words for what JSON has none.
std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  base::json::Writer::AppendDouble(&out, v);
  return out;
}

std::string Seconds(const base::Time& t) {
  if (t.IsZero()) return "0";
  return Num(static_cast<double>(t.sec) + t.nsec / 1e9);
}

// One family at a time: its HELP and TYPE lines, then its samples.
class Text {
 public:
  explicit Text(std::string* out) : out_(*out) {}
  void Family(const char* name, const char* type, const char* help) {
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

std::string AccountLabels(const std::string& name, const store::StatusAcct& a) {
  return "account=\"" + EscapeLabel(name) + "\",uid=\"" + std::to_string(a.UID) + "\"";
}

struct Gauge {
  const char* name;
  const char* help;
  std::function<std::string(const store::StatusAcct&)> value;  // empty: no sample
};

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

void WriteHeader(Text& t, const store::StatusFile& sf) {
  t.Family("varnholt_lve_info", "gauge", "Agent version and placement mode (off, events or sweep); always 1.");
  t.Sample("version=\"" + EscapeLabel(sf.Version) + "\",placement=\"" + EscapeLabel(sf.Placement) + "\"", "1");
  t.Family("varnholt_lve_enabled", "gauge", "1 when the controller's desired state enables limits and placement.");
  t.Sample("", sf.Enabled ? "1" : "0");
  t.Family("varnholt_lve_updated_timestamp_seconds", "gauge", "Time of the sampling tick that wrote this file.");
  t.Sample("", Seconds(sf.Updated));
  t.Family("varnholt_lve_last_report_success_timestamp_seconds", "gauge",
           "Time of the last successful report since the daemon started; 0 before the first.");
  t.Sample("", Seconds(sf.LastOK));
  t.Family("varnholt_lve_last_report_failed", "gauge", "1 when the last report to the controllers failed.");
  t.Sample("", sf.LastError.empty() ? "0" : "1");
  t.Family("varnholt_lve_moved_processes_total", "counter",
           "Processes moved into their account slices since the daemon started.");
  t.Sample("", std::to_string(sf.Moved));
  t.Family("varnholt_lve_accounts", "gauge", "Accounts in the desired state.");
  t.Sample("", std::to_string(sf.Accounts.size()));
}

void WriteGauges(Text& t, const store::StatusFile& sf, const Gauge& g) {
  t.Family(g.name, "gauge", g.help);
  for (const auto& [name, a] : sf.Accounts) {
    std::string v = g.value(a);
    if (!v.empty()) t.Sample(AccountLabels(name, a), v);
  }
}

void WriteFaults(Text& t, const store::StatusFile& sf, const std::map<std::string, records::Faults>& faults) {
  static const std::string help = [] {
    std::string kinds;
    for (const auto& c : records::kFaultClasses) kinds += (kinds.empty() ? "" : ", ") + std::string(c.name);
    return "Times the account hit a limit since the daemon started, by kind (" + kinds + ").";
  }();
  t.Family("varnholt_lve_faults_total", "counter", help.c_str());
  for (const auto& [name, a] : sf.Accounts) {
    auto it = faults.find(name);
    records::Faults f = it == faults.end() ? records::Faults{} : it->second;
    for (const auto& [kind, count] : records::kFaultClasses)
      t.Sample(AccountLabels(name, a) + ",kind=\"" + std::string(kind) + "\"", std::to_string(f.*count));
  }
}

void WriteSnapshots(Text& t, const store::StatusFile& sf, const std::map<std::string, base::Time>& snapshots) {
  t.Family("varnholt_lve_last_fault_snapshot_timestamp_seconds", "gauge",
           "Time of the account's last fault snapshot since the daemon started (varnholt-lve faults ACCOUNT); "
           "absent before the first.");
  for (const auto& [name, a] : sf.Accounts)
    if (auto it = snapshots.find(name); it != snapshots.end()) t.Sample(AccountLabels(name, a), Seconds(it->second));
}

void WriteNotInForce(Text& t, const store::StatusFile& sf, const std::map<std::string, bool>& inForce) {
  t.Family("varnholt_lve_limits_not_in_force", "gauge",
           "1 while the account's limits are not in force on its slice (pending, or setting them failed: "
           "varnholt-lve limits ACCOUNT); 0 when they are.");
  for (const auto& [name, a] : sf.Accounts)
    if (auto it = inForce.find(name); it != inForce.end()) t.Sample(AccountLabels(name, a), it->second ? "0" : "1");
}

bool Finite(const records::Usage& u) { return std::isfinite(u.CPU) && std::isfinite(u.IO) && std::isfinite(u.IOPS); }

}  // namespace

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

base::Result<std::string> EncodeMetrics(const store::StatusFile& sf,
                                        const std::map<std::string, records::Faults>& faults,
                                        const std::map<std::string, base::Time>& snapshots,
                                        const std::map<std::string, bool>& inForce) {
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

std::string EncodeHistoryMetrics(const store::HistoryState& state, bool failing) {
  std::string out;
  Text t(&out);
  t.Family("varnholt_lve_history_bytes", "gauge", "Size of the usage history, its file and WAL together, bytes.");
  t.Sample("", std::to_string(state.bytes));
  t.Family("varnholt_lve_history_max_bytes", "gauge", "Bound of the usage history's file and WAL together, bytes.");
  t.Sample("", std::to_string(state.maxBytes > 0 ? state.maxBytes : store::kHistoryMaxBytes));
  t.Family("varnholt_lve_history_last_write_timestamp_seconds", "gauge",
           "End of the last window written to the usage history; 0 before the first.");
  t.Sample("", std::to_string(state.lastWrite));
  t.Family("varnholt_lve_history_dropped_rows_total", "counter",
           "Rows of the usage history dropped to make room at its bound (the oldest of the finest resolution first).");
  t.Sample("", std::to_string(state.dropped));
  t.Family("varnholt_lve_history_write_failed", "gauge", "1 while writing the usage history fails.");
  t.Sample("", failing ? "1" : "0");
  return out;
}

void Daemon::writeMetrics(const store::StatusFile& sf, const store::EnforcementFile& ef) {
  std::map<std::string, bool> inForce;
  for (const auto& [name, e] : ef.Accounts) inForce[name] = e.State == store::kApplied;
  auto data = EncodeMetrics(sf, sampler_->FaultTotals(), sampler_->LastSnapshots(), inForce);
  if (data) *data += EncodeHistoryMetrics(windows_.HistoryHealth(), windows_.HistoryFailing());
  if (!metricsFile_ || metricsFile_->Path() != cfg_->MetricsFile)
    // The file names every account with its usage: readable by root and by
    // the group of its directory (the textfile collector's), no one else.
    metricsFile_.emplace(
        log_, OutputFile::Spec{.path = cfg_->MetricsFile, .what = "metrics file", .mode = 0640, .dirGroup = true});
  metricsFile_->Write(data);
}

}  // namespace agent
