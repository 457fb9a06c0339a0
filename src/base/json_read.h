// Reading JSON documents (the controller's answer, the persisted state, the
// status file, the configuration) under one set of rules:
//   - one JSON value, optionally surrounded by white space; trailing content,
//     an empty text and nesting deeper than 10000 levels are refused;
//   - object keys match field names exactly, else ignoring ASCII letter case;
//     keys that name no field are ignored at every level;
//   - null, or a missing key, leaves the field as it was (its default);
//   - a value of the wrong JSON type, a fraction or exponent in an integer
//     field, or an integer outside the field's range fails the whole
//     document ("json: cannot unmarshal number 1001.5 into field
//     accounts.uid of type int64").
// Syntax is nlohmann-json's; its exceptions never leave this file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

using Json = nlohmann::ordered_json;

// One JSON document; see the rules above. Errors: "unexpected end of JSON
// input", "exceeded max depth", or the parser's description of the fault.
base::Result<Json> ParseDocument(std::string_view data);

// The value under key in the object v: the member named exactly key, else
// the first whose name equals it ignoring ASCII case; nullptr when v is not
// an object or has no such member. A null value is returned as it is.
const Json* FindKey(const Json& v, std::string_view key);

// Calls visit(i, value) for each member of the object v whose key names
// fields[i] (exact match first, else ASCII case-insensitive), in document
// order, skipping null values. v null: nothing is visited. v not an object:
// a type error naming `path` and `type`. The first failing visit ends the
// walk with its error.
base::Status ForEachField(const Json& v, std::span<const std::string_view> fields, std::string_view path,
                          std::string_view type, const std::function<base::Status(size_t, const Json&)>& visit);
inline base::Status ForEachField(const Json& v, std::initializer_list<std::string_view> fields, std::string_view path,
                                 std::string_view type, const std::function<base::Status(size_t, const Json&)>& visit) {
  return ForEachField(v, std::span(fields.begin(), fields.size()), path, type, visit);
}

// The keys of the object v that name none of `fields` (matched as by
// ForEachField), in document order, null values included. v not an object:
// none.
std::vector<std::string> UnknownKeys(const Json& v, std::initializer_list<std::string_view> fields);

// Field decoders: null leaves *out unchanged; `path` names the field in
// error messages.
base::Status DecodeBool(const Json& v, std::string_view path, bool* out);
base::Status DecodeInt(const Json& v, std::string_view path, int64_t* out);
base::Status DecodeUint(const Json& v, std::string_view path, uint64_t* out);
base::Status DecodeFloat(const Json& v, std::string_view path, double* out);
base::Status DecodeString(const Json& v, std::string_view path, std::string* out);
// A list of text; null stays absent, [] becomes an empty list.
base::Status DecodeStringList(const Json& v, std::string_view path, std::optional<std::vector<std::string>>* out);

// "json: cannot unmarshal <what v is> into field <path> of type <type>".
base::Error TypeError(const Json& v, std::string_view path, std::string_view type);

// "path.field" (just "field" at the top level), for error messages.
std::string FieldPath(std::string_view path, std::string_view field);

}  // namespace base::json
