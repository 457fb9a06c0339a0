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

}  // namespace records
