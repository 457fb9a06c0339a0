/*
 * Parses JSON text and copies it into typed records. ParseDocument screens the text before and
 * after the nlohmann parser and gives back a tree; DecodeDesiredValue and the other record
 * functions walk that tree with ForEachField, which matches keys and calls back with a field's
 * index, and the scalar decoders check the type and store the value. Null counts as absent
 * throughout, so a target keeps what it held. Errors travel up as values, with a dotted path that
 * names the field.
 */
#include "report/decode.h"

#include <cstring>

#include "base/quote.h"

namespace report {

namespace {

// A document nested exactly this deep still passes; one level more is refused.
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
        // Skips the escaped character, so that \" does not end the string. After a backslash at
        // the very end, i passes the size and the loop stops.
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
  // The length of the search text, which moves start to the first character of the token.
  start += 12;
  // Searched from the end, because the quoted token may contain the same words itself. Without
  // them the token is taken to run up to the message's last character.
  size_t end = m.rfind("'; expected");
  if (end == std::string::npos || end < start) end = m.size() - 1;
  // A token of 100 characters keeps its first 40, and the other 60 give way to the three dots.
  if (end > start + kMaxToken) m.replace(start + kMaxToken, end - start - kMaxToken, "...");
  return m;
}

// Ignores case for ASCII letters only: UID equals uid, while bytes outside A to Z must be
// identical.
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

// Builds the dotted path for error messages: limits and iops give limits.iops, and an empty path
// gives the field alone, without a leading dot.
std::string Join(std::string_view path, std::string_view field) {
  std::string p(path);
  if (!p.empty()) p += '.';
  p += field;
  return p;
}

}  // namespace

base::Result<Json> ParseDocument(std::string_view data) {
  // Empty or blank input gets its own message and never reaches the parser.
  if (base::TrimSpace(data).empty()) return base::Fail("unexpected end of JSON input");
  // The parser would skip a byte-order mark; it is not white space.
  if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0)
    return base::Fail("invalid character 'ï' looking for beginning of value");
  // Must come before the parse, since it is what bounds the nesting the parser sees.
  if (NestingDepth(data) > kMaxDepth) return base::Fail("exceeded max depth");
  Json doc;
  try {
    // The parser throws on bad syntax; the catch turns that into an error value, so callers need
    // no handler of their own.
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    return base::Fail(ParserMessage(e.what()));
  }
  // The parser takes a NUL byte for the end of its input, so whatever follows
  // a complete value after one would pass unseen. A NUL anywhere else has
  // already failed the parse.
  if (data.find('\0') != std::string_view::npos) return base::Fail("invalid character '\\x00' after top-level value");
  return doc;
}

// Composes the message for a value of the wrong type. A string at accounts.uid gives "json: cannot
// unmarshal string into field accounts.uid of type int64"; with an empty path the middle part
// reads "into value".
base::Error TypeError(const Json& v, std::string_view path, std::string_view type) {
  std::string what;
  switch (v.type()) {
    case Json::value_t::object: what = "object"; break;
    case Json::value_t::array: what = "array"; break;
    case Json::value_t::string: what = "string"; break;
    case Json::value_t::boolean: what = "bool"; break;
    case Json::value_t::null: what = "null"; break;
    // Numbers are quoted with their value, because the kind alone would not explain why -1 does
    // not fit a uint64.
    default: what = "number " + v.dump(); break;
  }
  std::string m = "json: cannot unmarshal " + what + " into ";
  m += path.empty() ? "value" : "field " + std::string(path);
  m += " of type ";
  m += type;
  return base::Error(std::move(m));
}

// An exact match wins wherever it stands; otherwise the first key that differs only in ASCII case
// is taken. The pointer leads into v and is good only while v lives unchanged. Null means no such
// key or v not an object, whereas a key holding null gives a pointer to that null.
const Json* FindKey(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == key) return &*it;
    if (!folded && FoldEqual(it.key(), key)) folded = &*it;
  }
  return folded;
}

// Calls visit with the position in fields of each key it recognises, so the order of that list is
// what the callers' switches and arrays depend on. Unknown keys and null values are passed over.
// If an object holds both ID and id, both are visited for the same field and the later one
// overwrites a scalar.
base::Status ForEachField(const Json& v, std::initializer_list<std::string_view> fields, std::string_view path,
                          std::string_view type, const std::function<base::Status(size_t, const Json&)>& visit) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, path, type));
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    size_t found = fields.size(), i = 0;
    for (std::string_view f : fields) {
      if (key == f) {
        found = i;
        break;
      }
      // Remembers the first match by folded case but keeps looking, as a later name may still
      // match exactly.
      if (found == fields.size() && FoldEqual(key, f)) found = i;
      i++;
    }
    if (found == fields.size()) continue;
    // The first failure ends the walk. Fields visited before it stay written, so a caller has to
    // discard its target on error.
    if (auto st = visit(found, value); !st) return st;
  }
  return base::Ok();
}

base::Status DecodeBool(const Json& v, std::string_view path, bool* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return std::unexpected(TypeError(v, path, "bool"));
  *out = v.get<bool>();
  return base::Ok();
}

// nlohmann reads a number without fraction or exponent as an integer
// (unsigned when not negative) and anything else, including integers too
// large for 64 bits, as a float: floats never fill an integer field.
base::Status DecodeInt(const Json& v, std::string_view path, int64_t* out) {
  if (v.is_null()) return base::Ok();
  if (v.is_number_unsigned()) {
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast
    // below.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(TypeError(v, path, "int64"));
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return base::Ok();
  }
  // Non-negative integers were handled above, so what passes here is a negative one.
  if (!v.is_number_integer()) return std::unexpected(TypeError(v, path, "int64"));
  *out = v.get<int64_t>();
  return base::Ok();
}

base::Status DecodeUint(const Json& v, std::string_view path, uint64_t* out) {
  if (v.is_null()) return base::Ok();
  // A negative number is held as a signed integer and fails this test, as does any float, even
  // 5.0.
  if (!v.is_number_unsigned()) return std::unexpected(TypeError(v, path, "uint64"));
  *out = v.get<uint64_t>();
  return base::Ok();
}

base::Status DecodeFloat(const Json& v, std::string_view path, double* out) {
  if (v.is_null()) return base::Ok();
  // Integers are welcome here: 5 is read as 5.0. Those beyond 2^53 may be rounded.
  if (!v.is_number()) return std::unexpected(TypeError(v, path, "float64"));
  *out = v.get<double>();
  return base::Ok();
}

base::Status DecodeString(const Json& v, std::string_view path, std::string* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return std::unexpected(TypeError(v, path, "string"));
  *out = v.get<std::string>();
  return base::Ok();
}

base::Status DecodeStringList(const Json& v, std::string_view path, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return std::unexpected(TypeError(v, path, "[]string"));
  // Filled aside and moved to *out only when each element has decoded, so an error leaves *out
  // untouched. A null element becomes an empty string.
  std::vector<std::string> list(v.size());
  for (size_t i = 0; i < v.size(); i++)
    if (auto st = DecodeString(v[i], path, &list[i]); !st) return st;
  *out = std::move(list);
  return base::Ok();
}

base::Status DecodeLimits(const Json& v, Limits* out, std::string_view path) {
  // names and fields run in parallel: index 1 is memory_mb and writes MemoryMB. A new limit must
  // be added at the same position in both.
  std::initializer_list<std::string_view> names = {"cpu_percent", "memory_mb", "tasks", "io_mbps", "iops", "entry_procs"};
  int64_t* fields[] = {&out->CPUPercent, &out->MemoryMB, &out->Tasks, &out->IOMBps, &out->IOPS, &out->EntryProcs};
  return ForEachField(v, names, path, "Limits",
                      [&](size_t i, const Json& f) { return DecodeInt(f, Join(path, names.begin()[i]), fields[i]); });
}

base::Status DecodeUsage(const Json& v, Usage* out, std::string_view path) {
  return ForEachField(v, {"cpu", "mem", "ep", "nproc", "io", "iops"}, path, "Usage", [&](size_t i, const Json& f) {
    // The index is the position in the list above. The last name is served by default, so a name
    // added to the list needs a case of its own or it would be written to IOPS.
    switch (i) {
      case 0: return DecodeFloat(f, Join(path, "cpu"), &out->CPU);
      case 1: return DecodeUint(f, Join(path, "mem"), &out->Mem);
      case 2: return DecodeInt(f, Join(path, "ep"), &out->EP);
      case 3: return DecodeInt(f, Join(path, "nproc"), &out->NProc);
      case 4: return DecodeFloat(f, Join(path, "io"), &out->IO);
      default: return DecodeFloat(f, Join(path, "iops"), &out->IOPS);
    }
  });
}

namespace {

// Decodes each element of a JSON array into a fresh T; null elements stay
// default, as a missing object would.
template <typename T>
base::Status DecodeList(const Json& v, std::string_view path, std::string_view type, std::vector<T>* out,
                        const std::function<base::Status(const Json&, T*)>& one) {
  // A null list does not get here, since ForEachField has already skipped it; any other non-array
  // is a type error.
  if (!v.is_array()) return std::unexpected(TypeError(v, path, type));
  std::vector<T> list(v.size());
  for (size_t i = 0; i < v.size(); i++)
    if (auto st = one(v[i], &list[i]); !st) return st;
  *out = std::move(list);
  return base::Ok();
}

// The path carries no element index, so an error in the third account reads the same as one in the
// first.
base::Status DecodeAccount(const Json& v, Account* a) {
  return ForEachField(v, {"username", "uid", "limits"}, "accounts", "Account", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeString(f, "accounts.username", &a->Username);
      case 1: return DecodeInt(f, "accounts.uid", &a->UID);
      default: return DecodeLimits(f, &a->Limits, "accounts.limits");
    }
  });
}

base::Status DecodePayload(const Json& v, Payload* p) {
  return ForEachField(v, {"server", "php", "current", "serial", "replace_ols"}, "tasks.payload", "Payload",
                      [&](size_t i, const Json& f) {
                        switch (i) {
                          case 0: return DecodeString(f, "tasks.payload.server", &p->Server);
                          case 1: return DecodeStringList(f, "tasks.payload.php", &p->PHP);
                          case 2: return DecodeString(f, "tasks.payload.current", &p->Current);
                          case 3: return DecodeString(f, "tasks.payload.serial", &p->Serial);
                          default: return DecodeBool(f, "tasks.payload.replace_ols", &p->ReplaceOLS);
                        }
                      });
}

// Neither id nor type is required or compared with known values; a task without them decodes with
// those fields left at their defaults.
base::Status DecodeTask(const Json& v, Task* t) {
  return ForEachField(v, {"id", "type", "payload"}, "tasks", "Task", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeString(f, "tasks.id", &t->ID);
      case 1: return DecodeString(f, "tasks.type", &t->Type);
      default: return DecodePayload(f, &t->Payload);
    }
  });
}

}  // namespace

base::Status DecodeDesiredValue(const Json& v, Desired* out) {
  return ForEachField(v, {"enabled", "accounts", "tasks", "report_seconds"}, "", "Desired",
                      [&](size_t i, const Json& f) -> base::Status {
                        switch (i) {
                          case 0: return DecodeBool(f, "enabled", &out->Enabled);
                          case 1: {
                            // Accounts is optional, so the list is decoded aside and assigned only
                            // on success. An empty array thus sets an empty list, while a missing
                            // or null key leaves Accounts unset.
                            std::vector<Account> list;
                            auto st = DecodeList<Account>(f, "accounts", "[]Account", &list, DecodeAccount);
                            if (st) out->Accounts = std::move(list);
                            return st;
                          }
                          // Tasks is a plain vector, so a missing key and an empty array both end
                          // as no tasks when the caller passes a default Desired.
                          case 2: return DecodeList<Task>(f, "tasks", "[]Task", &out->Tasks, DecodeTask);
                          default: return DecodeInt(f, "report_seconds", &out->ReportSeconds);
                        }
                      });
}

}  // namespace report
