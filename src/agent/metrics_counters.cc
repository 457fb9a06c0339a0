/*
 * Writes the counter families as text: WriteNodeCounters sums the totals it is given and adds the
 * daemon's own counts, and WriteAccountCounters writes one sample per row in each of its families.
 * Text keeps the name from the last Family call, so a family must be opened before its samples are
 * written. Counts and labels of fault kinds share one index, that of records::kFaultClasses.
 */
#include "agent/metrics_counters.h"

#include <string_view>

#include "sampler/usage.h"

namespace agent::metrics {

void FaultCounts(const records::Faults& f, int64_t (&out)[records::kFaultClasses.size()]) {
  // The table holds pointers to members, so a class's count and its label come from the same entry
  // and stay in step.
  for (size_t i = 0; i < records::kFaultClasses.size(); i++) out[i] = f.*records::kFaultClasses[i].count;
}

namespace {

// ,kind="cpu" and the others, once.
struct KindLabels {
  std::string more[records::kFaultClasses.size()];
  KindLabels() {
    for (size_t i = 0; i < records::kFaultClasses.size(); i++)
      more[i] = ",kind=\"" + std::string(records::kFaultClasses[i].name) + "\"";
  }
};
// One set for the whole process, so KindLabel can return references and no tick builds these
// strings again.
const KindLabels kKinds;

}  // namespace

const std::string& KindLabel(size_t i) { return kKinds.more[i]; }

void WriteNodeCounters(Text& t, const NodeCounters& n, const std::map<std::string, sampler::Totals>& totals,
                       size_t notInForce, size_t exported) {
  // Summed in whole microseconds and converted once by Usec, so rounding does not build up over
  // accounts: 1500000 and 250000 give 1.75.
  uint64_t cpu = 0, throttled = 0;
  records::Faults faults;
  for (const auto& [name, a] : totals) {
    cpu += a.CPUUsec;
    throttled += a.ThrottledUsec;
    sampler::AddFaults(&faults, a.Faults);
  }
  t.Family("varnholt_lve_reports_sent_total", "counter",
           "Report cycles a controller answered since the daemon started.");
  t.Uint({}, n.ReportsSent);
  t.Family("varnholt_lve_reports_failed_total", "counter",
           "Report cycles no controller answered since the daemon started; their windows stay in the backlog.");
  t.Uint({}, n.ReportsFailed);
  t.Family("varnholt_lve_backlog_windows", "gauge", "Report windows waiting for a controller to take them.");
  t.Uint({}, n.BacklogWindows);
  t.Family("varnholt_lve_backlog_dropped_windows_total", "counter",
           "Report windows lost since the daemon started: beyond the backlog's bound, or unreadable.");
  t.Uint({}, n.WindowsDropped);
  t.Family("varnholt_lve_node_cpu_seconds_total", "counter",
           "CPU time used by all account slices since the daemon started, seconds.");
  t.Usec({}, cpu);
  t.Family("varnholt_lve_node_cpu_throttled_seconds_total", "counter",
           "Time account slices were throttled at their CPU limits since the daemon started, summed over "
           "accounts (and over CPUs, as the kernel counts it), seconds.");
  t.Usec({}, throttled);
  t.Family("varnholt_lve_node_faults_total", "counter",
           "Times any account hit a limit since the daemon started, by kind (cpu, mem, oom, nproc, ep, io, iops).");
  // The size must equal that of kFaultClasses: FaultCounts takes an array of exactly that length,
  // so a table of another size fails to compile here.
  int64_t counts[7];
  FaultCounts(faults, counts);
  // No account label comes first here, so substr(1) drops the comma and leaves kind="cpu". It goes
  // in as labels because Text writes its extra labels only after non-empty ones.
  for (size_t i = 0; i < 7; i++) t.Int(std::string_view(kKinds.more[i]).substr(1), counts[i]);
  t.Family("varnholt_lve_node_limits_not_in_force", "gauge",
           "Accounts whose limits are not in force on their slices (pending, or setting them failed).");
  t.Uint({}, notInForce);
  t.Family("varnholt_lve_exported_accounts", "gauge",
           "Accounts with series of their own in this file (after metrics_accounts).");
  t.Uint({}, exported);
}

void WriteAccountCounters(Text& t, const std::vector<AccountRow>& rows) {
  t.Family("varnholt_lve_cpu_seconds_total", "counter",
           "CPU time used by the account's slice since the daemon started, seconds.");
  // A row without totals still gets a sample of 0, so the series exists before the account's first
  // counted use.
  for (const AccountRow& r : rows) t.Usec(r.labels, r.totals ? r.totals->CPUUsec : 0);
  t.Family("varnholt_lve_cpu_throttled_seconds_total", "counter",
           "Time the account's slice was throttled at its CPU limit since the daemon started (summed over CPUs, "
           "as the kernel counts it), seconds.");
  for (const AccountRow& r : rows) t.Usec(r.labels, r.totals ? r.totals->ThrottledUsec : 0);
}

}  // namespace agent::metrics
