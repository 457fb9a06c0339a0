/*
 * Reads one time out of parsed JSON, sorting out null and wrong types before the text itself is
 * parsed.
 */
#include "store/json_time.h"

#include <expected>
#include <string>

#include "base/json_read.h"
#include "base/quote.h"

namespace store {

base::Status DecodeTime(const base::json::Json& v, std::string_view path, base::Time* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return std::unexpected(base::json::TypeError(v, path, "time.Time"));
  // Valid only after the string check above; the reference avoids copying the text.
  const std::string& s = v.get_ref<const std::string&>();
  if (!base::ParseRFC3339(s, out)) return base::Fail("parsing time " + base::Quote(s) + ": not an RFC 3339 time");
  return base::Ok();
}

}  // namespace store
