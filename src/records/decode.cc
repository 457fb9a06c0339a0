#include "records/decode.h"

#include "records/fields.h"

namespace records {

base::Status DecodeLimits(const base::json::Json& v, Limits* out, std::string_view path) {
  return fields::ReadObject(v, path, *out);
}

base::Status DecodeUsage(const base::json::Json& v, Usage* out, std::string_view path) {
  return fields::ReadObject(v, path, *out);
}

base::Status DecodeDesiredValue(const base::json::Json& v, Desired* out) { return fields::ReadObject(v, "", *out); }

}  // namespace records
