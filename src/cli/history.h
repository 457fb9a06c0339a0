// The `history` command: an account's usage over time from the history
// file the daemon keeps, as a table, JSON or an SVG chart. Root only, like
// `faults`.
//
//   varnholt-lve history ACCOUNT [-config path] [-since DURATION] [-until TIME] [-json] [-svg FILE]
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/faults.h"
#include "config/config.h"
#include "store/history.h"

namespace cli {

base::Status History(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env = {});

// The node's history file for reading, with an operator's error when the
// daemon has not written one yet.
base::Result<std::unique_ptr<store::History>> OpenHistory(const config::Config& cfg);

// The finest resolution whose table reaches back to `from`; else the one
// that reaches back furthest.
base::Result<store::Res> PickRes(store::History& h, int64_t from);

// One row of the output: a period, and the limits in effect at its start.
struct HistoryRow {
  store::Point point;
  records::Limits limits;
};

// The chart: one panel per resource, average and maximum against the
// limit, over [from, to).
std::string RenderSVG(const std::string& account, const std::vector<HistoryRow>& rows, int64_t from, int64_t to);

}  // namespace cli
