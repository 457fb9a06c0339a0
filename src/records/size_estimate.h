// An upper estimate of the encoded size of a report, cheap enough to compute
// before encoding. EncodeRequest reserves it so that a large backlog is
// written into one allocation instead of a chain of doublings (each of which
// briefly holds the old and the new buffer). Exact for structure, keys,
// integers and plain text; floats are bounded by the longest shortest-form
// text for their magnitude. An estimate that falls short only costs a
// reallocation. It pays in time as well as memory: for a 120-window backlog
// of 2,000 accounts (report_bench, same run) the peak heap while encoding
// was 1.03x the body with it and 2.40x without, and the encoding (token by
// token in both) took a quarter of the time (0.34-0.38x of the to_chars floor
// against 0.08-0.09x).
#pragma once

#include <cstddef>

#include "records/records.h"

namespace records {

size_t EstimateRequestSize(const Request& req);

}  // namespace records
