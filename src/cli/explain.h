// The `explain` command: was an account slow at a moment because of its own
// limits, because the node was short of something, or neither? It judges
// the report window that holds the moment (or the finest history period
// that does) from what the daemon kept of it, and prints the verdict first,
// then the evidence: each figure with its value against the limit or
// threshold, and where it was read. Root only, like `history`.
//
//   varnholt-lve explain ACCOUNT [-config path] [-at TIME] [-json]
//
// The judgement (Judge) is a pure function of the kept figures, so it is
// tested as a table without a history file.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "cli/faults.h"
#include "records/records.h"
#include "sampler/node.h"
#include "store/history.h"
#include "store/history_node.h"

namespace cli {

// Thresholds of the judgement, each with why it sits where it does.
struct Thresholds {
  // A PHP request spans many 100 ms scheduler periods: with 5 % of the
  // periods throttled, requests already meet the quota often enough to
  // wait for it.
  double throttledPeriodsPct = 5.0;
  // Past 90 % of all CPU time busy the run queues grow and every account
  // waits for a CPU, whatever its quota.
  double nodeBusyPct = 90.0;
  // Time the hypervisor gave to other guests: past 10 % the node runs
  // visibly slower than its CPU count says.
  double nodeStealPct = 10.0;
  // Memory available under 5 % of the total: the kernel reclaims the page
  // cache of every account, and file reads go to disk.
  double nodeMemAvailPct = 5.0;
  // Tasks stalled on a resource for 10 % of the window ("some" pressure).
  double nodePressurePct = 10.0;
  // CPU pressure counts only with the node's CPUs at least this busy: a
  // throttled account's tasks count as waiting for a CPU in the node's
  // pressure (a 6.1 kernel showed 52-67 % CPU pressure at 33-43 % busy while
  // one account sat at its quota), which says nothing of the node.
  double pressureBusyPct = 75.0;
  // An account that used under 2 % of one CPU and had no entry process at
  // any sample was not doing enough for the node to slow it.
  double busyCPUPct = 2.0;
};
inline constexpr Thresholds kThresholds{};

// What the history kept of one period, for one account.
struct ExplainInput {
  bool found = false;  // some period holds the moment
  store::Res res = store::Res::kWindow;
  int64_t t = 0, len = 0;             // the period [t, t+len)
  int64_t dur = 0;                    // of which the history covers (a node that ran part of an hour)
  std::optional<records::Stat> stat;  // none: the account was idle then
  records::Limits limits;             // in effect at the period's start
  sampler::AccountDetail detail;
  std::optional<sampler::NodeWindow> node;  // none: no node figures kept
};

struct Evidence {
  std::string text;
  std::string source;  // the file or table the figure came from
};

struct Judgement {
  std::string verdict;              // "limits", "node", "neither", "unknown"
  std::vector<std::string> limits;  // classes hit (report keys), costliest first
  std::vector<Evidence> evidence;
};

Judgement Judge(const ExplainInput& in, const Thresholds& th = kThresholds);

inline constexpr Help kExplainHelp{"explain",
                                   "why an account was slow at a moment: its own limits, the node, or neither",
                                   "[flags] ACCOUNT", "varnholt-lve explain alice -at 14:02", true};

base::Status Explain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env = {});

}  // namespace cli
