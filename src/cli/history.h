// The `history` command: an account's usage over time from the history
// file the daemon keeps, as a table, JSON or an SVG chart. Root only, like
// `faults`.
//
//   varnholt-lve history [flags] ACCOUNT   (flags before or after it)
//   varnholt-lve history -csv [flags] [ACCOUNT]
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "cli/faults.h"
#include "config/config.h"
#include "store/history.h"

namespace cli {

inline constexpr Help kHistoryHelp{
    "history", "an account's usage over time from the daemon's history: table, JSON, CSV or an SVG chart",
    "[flags] ACCOUNT   (with -csv the ACCOUNT may be left out: every account)",
    "varnholt-lve history alice -since today -svg alice.svg", true};

base::Status History(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env = {});

// The node's history file for reading, with an operator's error when the
// daemon has not written one yet.
base::Result<std::unique_ptr<store::History>> OpenHistory(const config::Config& cfg);

// The finest resolution that holds data for a span from `from` on: the
// finest whose table reaches back to `from`, or else whose start no
// coarser table's whole periods precede (a young node's windows).
base::Result<store::Res> PickRes(store::History& h, int64_t from);

// One row of the output: a period, and the limits in effect at its start.
struct HistoryRow {
  store::Point point;
  records::Limits limits;
};

// A resource of the table, the summary, the CSV and the chart.
struct HistoryResource {
  const char* title;   // the chart's panel
  const char* column;  // the table's column: "CPU%"
  const char* key;     // JSON and CSV: "cpu"
  double (*value)(const records::Usage&);
  double (*limit)(const records::Limits&);  // in the usage's unit; 0: none
  std::string (*cell)(double);              // in the table's units
};
// CPU, memory, entry processes, tasks, IO, IOPS.
const std::vector<HistoryResource>& HistoryResources();

// `history -csv`: the header line, and one line per row of an account,
// every figure decoded: the period (start in RFC 3339, seconds, samples),
// avg and max per resource in the usage's units, the fault counts per
// class, and the limits in the panel's units (0: none).
std::string CsvHeader();
std::string CsvRows(const std::string& account, const std::vector<HistoryRow>& rows);

// The chart: one panel per resource, average and maximum against the
// limit, over [from, to).
std::string RenderSVG(const std::string& account, const std::vector<HistoryRow>& rows, int64_t from, int64_t to);

}  // namespace cli
