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
base::Status DecodeFaults(const Json& v, Faults* out, std::string_view path = "faults");

// One window as EncodeWindow writes it, read by the rules above: encoded
// again it gives the same text. Its start and end are required; accounts
// may be absent. For a
// window that was out of this process's hands (on disk) before it goes
// into a report: what is encoded again from the result is a window and
// nothing else, whatever the text held.
base::Result<Window> DecodeWindow(std::string_view doc);

}  // namespace report
