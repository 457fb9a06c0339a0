// Which accounts get series of their own in the metrics file, after the
// "metrics_accounts" setting: every account (the default), none, or the N
// busiest and every account that hit a limit. A node of 5,000 accounts
// writes about 19 series for each; a fleet of such nodes is more than one
// Prometheus holds, and the busy and the limited accounts are the ones an
// operator looks at.
//
// "Busy" and "hit a limit" are measured over the last one to two report
// intervals: the activity since the start of the window before the current
// one. An account therefore keeps its series for at least a whole interval
// after it stops being busy, and series do not come and go at every tick.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "sampler/sampler.h"
#include "store/statusfile.h"

namespace agent {

// What one account did over the measured span.
struct Activity {
  uint64_t CPUUsec = 0;
  bool Faulted = false;  // hit any limit
};

// The decision alone: for each account, in the order given, whether it
// gets series. kBusiest takes every account that faulted, and the
// `busiest` accounts with the most CPU time among those that used any,
// earlier ones first on a tie.
std::vector<bool> SelectAccounts(const config::MetricsAccounts& setting, const std::vector<Activity>& activity);

// The daemon's selection from tick to tick: keeps the totals at the start
// of the last two windows of `windowSeconds` (the report interval). Main
// loop only.
class AccountSelection {
 public:
  AccountSelection(config::MetricsAccounts setting, double windowSeconds);

  // For each account of sf.Accounts, in order, whether it gets series at
  // sf.Updated. `totals`: the sampler's, by username.
  std::vector<bool> Select(const store::StatusFile& sf, const std::map<std::string, sampler::Totals>& totals);

 private:
  struct Base {
    uint64_t cpuUsec = 0;
    int64_t faults = 0;
  };
  const config::MetricsAccounts setting_;
  const double window_;
  bool started_ = false;
  base::Time windowStart_;
  std::map<std::string, Base> before_;   // at the start of the previous window
  std::map<std::string, Base> current_;  // at the start of the current window
};

}  // namespace agent
