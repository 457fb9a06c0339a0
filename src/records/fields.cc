/*
 * Defines the non-template end of the field codec: a table's Visit hands each plain member to one
 * of these overloads, chosen by the member's type, and they pass scalars and text lists on to the
 * decoders of base/json_read.h.
 */
#include "records/fields.h"

#include "base/quote.h"

namespace records::fields {

// An absent list becomes null and a present but empty one [], so a document keeps the two apart.
void Write(Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

base::Status Read(const Json& j, std::string_view path, bool& v) { return base::json::DecodeBool(j, path, &v); }
base::Status Read(const Json& j, std::string_view path, int64_t& v) { return base::json::DecodeInt(j, path, &v); }
base::Status Read(const Json& j, std::string_view path, uint64_t& v) { return base::json::DecodeUint(j, path, &v); }
base::Status Read(const Json& j, std::string_view path, double& v) { return base::json::DecodeFloat(j, path, &v); }
base::Status Read(const Json& j, std::string_view path, std::string& v) {
  return base::json::DecodeString(j, path, &v);
}
base::Status Read(const Json& j, std::string_view path, std::optional<std::vector<std::string>>& v) {
  return base::json::DecodeStringList(j, path, &v);
}

base::Status Read(const Json& j, std::string_view path, base::Time& v) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return std::unexpected(base::json::TypeError(j, path, "time.Time"));
  // The string check must come first, since get_ref only yields a reference when the value holds
  // that type.
  const std::string& s = j.get_ref<const std::string&>();
  // Unlike the type error above, this message quotes the text but leaves out the path.
  if (!base::ParseRFC3339(s, &v)) return base::Fail("parsing time " + base::Quote(s) + ": not an RFC 3339 time");
  return base::Ok();
}

}  // namespace records::fields
