/*
 * Turns parsed JSON into records by handing each value to the shared field tables, with the
 * caller's path passed along for nested records. A stored window is the exception: it is parsed
 * from text here and its keys are dispatched by hand, because its two times need their own reading
 * and must both be present.
 */
#include "records/decode.h"

#include <expected>
#include <string>

#include "records/fields.h"

namespace records {

base::Status DecodeLimits(const base::json::Json& v, Limits* out, std::string_view path) {
  return fields::ReadObject(v, path, *out);
}

base::Status DecodeUsage(const base::json::Json& v, Usage* out, std::string_view path) {
  return fields::ReadObject(v, path, *out);
}

// The desired state is the root of its document, so its path starts out empty.
base::Status DecodeDesiredValue(const base::json::Json& v, Desired* out) { return fields::ReadObject(v, "", *out); }

base::Status DecodeFaults(const base::json::Json& v, Faults* out, std::string_view path) {
  return fields::ReadObject(v, path, *out);
}

namespace {

base::Status DecodeWindowTime(const base::json::Json& v, std::string_view path, base::Time* out) {
  // The type check must come first, since get_ref below needs a value that holds a string.
  if (!v.is_string()) return std::unexpected(base::json::TypeError(v, path, "time.Time"));
  if (!base::ParseRFC3339(v.get_ref<const std::string&>(), out))
    return base::Fail(std::string(path) + ": not an RFC 3339 time");
  return base::Ok();
}

}  // namespace

base::Result<Window> DecodeWindow(std::string_view doc) {
  auto v = base::json::ParseDocument(doc);
  if (!v) return std::unexpected(v.error());
  Window w;
  bool start = false, end = false;
  // The callback's index is the key's position in this list, so "end" arrives as 1; reordering the
  // keys means renumbering the cases.
  auto st = base::json::ForEachField(*v, {"start", "end", "accounts"}, "", "Window",
                                     [&](size_t i, const base::json::Json& f) -> base::Status {
                                       switch (i) {
                                         case 0: start = true; return DecodeWindowTime(f, "start", &w.Start);
                                         case 1: end = true; return DecodeWindowTime(f, "end", &w.End);
                                         default: return fields::Read(f, "accounts", w.Accounts);
                                       }
                                     });
  if (!st) return std::unexpected(st.error());
  // Absent accounts are accepted and keep their default, but a missing time would otherwise pass
  // as a default one.
  if (!start || !end) return base::Fail("window without a start or an end");
  return w;
}

}  // namespace records
