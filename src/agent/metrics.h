// The Prometheus text-format export: at every sampling tick the daemon
// rewrites the file named by "metrics_file" (for node_exporter's textfile
// collector) with the same figures as the status file of that tick, plus
// fault counters since the daemon started. Nothing is written when the key
// is absent.
//
// Families: varnholt_lve_info{version,placement}, varnholt_lve_enabled,
// varnholt_lve_updated_timestamp_seconds,
// varnholt_lve_last_report_success_timestamp_seconds (0 before the first),
// varnholt_lve_last_report_failed, varnholt_lve_moved_processes_total,
// varnholt_lve_accounts; per account {account,uid}: the usage gauges
// varnholt_lve_cpu_percent, _memory_bytes, _entry_procs, _tasks,
// _io_bytes_per_second, _iops; the limit gauges varnholt_lve_limit_* (only
// for accounts that have that limit: no sample means no limit);
// varnholt_lve_faults_total{account,uid,kind} with kind cpu, mem, oom,
// nproc, ep, io, iops; varnholt_lve_last_fault_snapshot_timestamp_seconds
// {account,uid} for accounts with a fault snapshot;
// varnholt_lve_limits_not_in_force{account,uid} 1 or 0 for the accounts
// the daemon limits (while enabled); varnholt_lve_backlog_reserve_bytes and
// varnholt_lve_backlog_reserve_target_bytes, the report backlog's disk
// reserve (held below its target while a full state_dir spends it). Then
// the counters and the node's other families of metrics_counters.h.
//
// "metrics_accounts" bounds the accounts with series (metrics_accounts.h);
// the node's families are written whatever it says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/metrics_counters.h"
#include "base/error.h"
#include "base/time.h"
#include "records/records.h"
#include "sampler/sampler.h"
#include "store/history.h"
#include "store/statusfile.h"

namespace agent {

// What the file says beside the status file's record, each map by
// username.
// The backlog's disk reserve: no samples while its target is 0.
struct ReserveFigures {
  uint64_t held = 0;
  uint64_t target = 0;
};

struct MetricsData {
  // Counted since the daemon started; an account without an entry counts
  // zero.
  std::map<std::string, sampler::Totals> totals;
  // The time of each account's last fault snapshot; accounts without an
  // entry have no sample in that family.
  std::map<std::string, base::Time> snapshots;
  // The accounts the daemon limits: true while in force.
  std::map<std::string, bool> inForce;
  NodeCounters node;
  ReserveFigures reserve;
  // For each account of the status record, in order, whether it gets
  // series; empty: every account.
  std::vector<bool> selected;
};

// The whole file: HELP and TYPE lines, then the family's samples, accounts
// in username order; a final newline. Fails on a usage figure that is not
// finite, as EncodeStatus does, so that the two files never disagree.
base::Result<std::string> EncodeMetrics(const store::StatusFile& sf, const MetricsData& data);

// The usage history's families, appended to the file: the size of the file
// and its WAL (varnholt_lve_history_bytes) and their bound (_max_bytes),
// the end of the last window written (_last_write_timestamp_seconds, 0
// before the first), rows dropped to make room at the bound
// (_dropped_rows_total) and whether writing it fails (_write_failed).
std::string EncodeHistoryMetrics(const store::HistoryState& state, bool failing);

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped.
std::string EscapeLabel(std::string_view v);

}  // namespace agent
