// The exchange's records read by the shared JSON rules of base/json_read.h.
#pragma once

#include <string_view>

#include "base/json_read.h"
#include "report/records.h"

namespace report {

using base::json::DecodeBool;
using base::json::DecodeFloat;
using base::json::DecodeInt;
using base::json::DecodeString;
using base::json::DecodeStringList;
using base::json::DecodeUint;
using base::json::FindKey;
using base::json::ForEachField;
using base::json::Json;
using base::json::ParseDocument;
using base::json::TypeError;

// Records. Each fills *out over its current values (callers pass defaults).
base::Status DecodeDesiredValue(const Json& v, Desired* out);
base::Status DecodeLimits(const Json& v, Limits* out, std::string_view path = "limits");
base::Status DecodeUsage(const Json& v, Usage* out, std::string_view path = "usage");

}  // namespace report
