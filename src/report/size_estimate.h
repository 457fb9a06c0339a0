// An upper estimate of the encoded size of a report, cheap enough to compute
// before encoding. EncodeRequest reserves it so that a large backlog is
// written into one allocation instead of a chain of doublings (each of which
// briefly holds the old and the new buffer). Exact for structure, keys,
// integers and plain text; floats are bounded by the longest shortest-form
// text for their magnitude. An estimate that falls short only costs a
// reallocation.
#pragma once

#include <cstddef>

#include "report/records.h"

namespace report {

size_t EstimateRequestSize(const Request& req);

}  // namespace report
