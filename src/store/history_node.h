// The history's second half: what a window carries beside the report's own
// record, kept so that `explain` can judge a past moment. Two tables in the
// same database, each with a resolution column as the usage tables have:
//   node    the node's CPU busy, stolen and total time, the least memory
//           available, pressure stall time (one row per period);
//   detail  an account's throttled time and periods, reclaim at
//           memory.high (one row per account and period, only where any
//           is non-zero).
// Every figure is a sum over its period (or, for memory, a minimum), so a
// 5-minute or hourly rollup is exact: shares are worked out on reading.
// Each window is added into its 5-minute period and hour as it is written,
// and rows expire with the usage tables' retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "sampler/node.h"
#include "store/history.h"

namespace store {

// The tables, for the schema of a new file.
extern const char kNodeSchema[];

// One period of the node, or of one account, as stored.
struct NodePeriod {
  Res res = Res::kWindow;
  int64_t t = 0;
  int64_t len = 0;  // the period: [t, t+len)
  int64_t dur = 0;  // of which the windows written into it covered
  sampler::NodeWindow node;
};

}  // namespace store
