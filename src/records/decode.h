// The shared records read by the JSON rules of base/json_read.h, through
// their field tables (fields.h).
#pragma once

#include <string_view>

#include "base/json_read.h"
#include "records/records.h"

namespace records {

// Records. Each fills *out over its current values (callers pass defaults).
base::Status DecodeDesiredValue(const base::json::Json& v, Desired* out);
base::Status DecodeLimits(const base::json::Json& v, Limits* out, std::string_view path = "limits");
base::Status DecodeUsage(const base::json::Json& v, Usage* out, std::string_view path = "usage");
base::Status DecodeFaults(const base::json::Json& v, Faults* out, std::string_view path = "faults");

// One window as EncodeWindow writes it, read by the rules above: encoded
// again it gives the same text. Its start and end are required; accounts
// may be absent. For a window that was out of this process's hands (on
// disk) before it goes into a report: what is encoded again from the result
// is a window and nothing else, whatever the text held.
base::Result<Window> DecodeWindow(std::string_view doc);

}  // namespace records
