#include "base/json_read.h"

#include <cstring>
#include <expected>
#include <utility>

#include "base/quote.h"

namespace base::json {

namespace {

constexpr size_t kMaxDepth = 10000;

// Deepest nesting of arrays and objects, counted outside strings. Run before
// the parser so that a hostile document costs one linear pass and no stack.
size_t NestingDepth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest says what and where. The token it quotes ("last read: '...'") can be
// as long as the document, and the message ends up in logs and the status
// file: keep its head only.
std::string ParserMessage(const char* what) {
  constexpr size_t kMaxToken = 40;
  std::string m = what;
  if (auto p = m.find("] "); p != std::string::npos) m.erase(0, p + 2);
  size_t start = m.find("last read: '");
  if (start == std::string::npos) return m;
  start += 12;
  size_t end = m.rfind("'; expected");
  if (end == std::string::npos || end < start) end = m.size() - 1;
  if (end > start + kMaxToken) m.replace(start + kMaxToken, end - start - kMaxToken, "...");
  return m;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string FieldPath(std::string_view path, std::string_view field) {
  std::string p(path);
  if (!p.empty()) p += '.';
  p += field;
  return p;
}

Result<Json> ParseDocument(std::string_view data) {
  if (TrimSpace(data).empty()) return Fail("unexpected end of JSON input");
  // The parser would skip a byte-order mark; it is not white space.
  if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0)
    return Fail("invalid character 'ï' looking for beginning of value");
  if (NestingDepth(data) > kMaxDepth) return Fail("exceeded max depth");
  Json doc;
  try {
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    return Fail(ParserMessage(e.what()));
  }
  // The parser takes a NUL byte for the end of its input, so whatever follows
  // a complete value after one would pass unseen. A NUL anywhere else has
  // already failed the parse.
  if (data.find('\0') != std::string_view::npos) return Fail("invalid character '\\x00' after top-level value");
  return doc;
}

Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  std::string what;
  switch (v.type()) {
    case Json::value_t::object: what = "object"; break;
    case Json::value_t::array: what = "array"; break;
    case Json::value_t::string: what = "string"; break;
    case Json::value_t::boolean: what = "bool"; break;
    case Json::value_t::null: what = "null"; break;
    default: what = "number " + v.dump(); break;
  }
  std::string m = "json: cannot unmarshal " + what + " into ";
  m += path.empty() ? "value" : "field " + std::string(path);
  m += " of type ";
  m += type;
  return Error(std::move(m));
}

const Json* FindKey(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == key) return &*it;
    if (!folded && FoldEqual(it.key(), key)) folded = &*it;
  }
  return folded;
}

namespace {

// The index of the field that key names (exact match first, else ASCII
// case-insensitive); fields.size() when none.
size_t FieldIndex(std::string_view key, std::span<const std::string_view> fields) {
  size_t found = fields.size(), i = 0;
  for (std::string_view f : fields) {
    if (key == f) return i;
    if (found == fields.size() && FoldEqual(key, f)) found = i;
    i++;
  }
  return found;
}

}  // namespace

Status ForEachField(const Json& v, std::span<const std::string_view> fields, std::string_view path,
                    std::string_view type, const std::function<Status(size_t, const Json&)>& visit) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, path, type));
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    size_t found = FieldIndex(key, fields);
    if (found == fields.size()) continue;
    if (auto st = visit(found, value); !st) return st;
  }
  return Ok();
}

std::vector<std::string> UnknownKeys(const Json& v, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [key, value] : v.items())
    if (FieldIndex(key, std::span(fields.begin(), fields.size())) == fields.size()) out.push_back(key);
  return out;
}

Status DecodeBool(const Json& v, std::string_view path, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return std::unexpected(TypeError(v, path, "bool"));
  *out = v.get<bool>();
  return Ok();
}

// nlohmann reads a number without fraction or exponent as an integer
// (unsigned when not negative) and anything else, including integers too
// large for 64 bits, as a float: floats never fill an integer field.
Status DecodeInt(const Json& v, std::string_view path, int64_t* out) {
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(TypeError(v, path, "int64"));
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  if (!v.is_number_integer()) return std::unexpected(TypeError(v, path, "int64"));
  *out = v.get<int64_t>();
  return Ok();
}

Status DecodeUint(const Json& v, std::string_view path, uint64_t* out) {
  if (v.is_null()) return Ok();
  if (!v.is_number_unsigned()) return std::unexpected(TypeError(v, path, "uint64"));
  *out = v.get<uint64_t>();
  return Ok();
}

Status DecodeFloat(const Json& v, std::string_view path, double* out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return std::unexpected(TypeError(v, path, "float64"));
  *out = v.get<double>();
  return Ok();
}

Status DecodeString(const Json& v, std::string_view path, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return std::unexpected(TypeError(v, path, "string"));
  *out = v.get<std::string>();
  return Ok();
}

Status DecodeStringList(const Json& v, std::string_view path, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return std::unexpected(TypeError(v, path, "[]string"));
  std::vector<std::string> list(v.size());
  for (size_t i = 0; i < v.size(); i++)
    if (auto st = DecodeString(v[i], path, &list[i]); !st) return st;
  *out = std::move(list);
  return Ok();
}

}  // namespace base::json
