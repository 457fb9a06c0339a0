// The times and spans the operator's commands take as flags.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/time.h"

namespace cli {

// A duration such as 90s, 30m, 2h, 1d or 1h30m, in seconds.
bool ParseSince(std::string_view text, int64_t* seconds);

// A point in time: RFC 3339 ("2026-12-17T14:02:00+01:00"), a local date
// and time ("2026-12-17 14:02", seconds optional, "T" or a space between),
// a local time of day ("14:02": today, or yesterday when that is still to
// come), or a duration ago ("2h"). Unix seconds.
bool ParseWhen(std::string_view text, const base::Time& now, int64_t* unix);

}  // namespace cli
