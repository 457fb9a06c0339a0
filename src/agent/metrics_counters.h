// The counters of the metrics file: monotonic for the daemon's life (they
// start again from zero with a new process, as Prometheus expects of a
// counter), so that rate() and increase() see every second and every fault
// whatever windows a scrape missed and whatever the controller took.
//
// Node families, written whatever "metrics_accounts" says:
// varnholt_lve_reports_sent_total, varnholt_lve_reports_failed_total,
// varnholt_lve_backlog_windows (gauge), varnholt_lve_backlog_dropped_windows_total,
// varnholt_lve_node_cpu_seconds_total, varnholt_lve_node_cpu_throttled_seconds_total,
// varnholt_lve_node_faults_total{kind}: the sums over every account the
// sampler counted since the start (accounts that left the list included, so
// the sums never go down); varnholt_lve_node_limits_not_in_force (gauge);
// varnholt_lve_exported_accounts (gauge: the accounts with series here).
// Per account {account,uid}: varnholt_lve_cpu_seconds_total,
// varnholt_lve_cpu_throttled_seconds_total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/metrics_text.h"
#include "sampler/sampler.h"

namespace agent {

// The node's own counts since the daemon started.
struct NodeCounters {
  uint64_t ReportsSent = 0;     // report cycles a controller answered
  uint64_t ReportsFailed = 0;   // report cycles no controller answered
  uint64_t WindowsDropped = 0;  // windows the backlog lost (Backlog::dropped)
  size_t BacklogWindows = 0;    // windows waiting for a controller now
};

namespace metrics {

// The counts of f by class, in the order of records::kFaultClasses.
void FaultCounts(const records::Faults& f, int64_t (&out)[records::kFaultClasses.size()]);
// ,kind="cpu" and the others, by the index in records::kFaultClasses: the
// label after an account's.
const std::string& KindLabel(size_t i);

// The node families above. notInForce: accounts whose limits are not in
// force; exported: accounts with series in the file.
void WriteNodeCounters(Text& t, const NodeCounters& n, const std::map<std::string, sampler::Totals>& totals,
                       size_t notInForce, size_t exported);
// The per-account counter families, for the rows given.
void WriteAccountCounters(Text& t, const std::vector<AccountRow>& rows);

}  // namespace metrics
}  // namespace agent
