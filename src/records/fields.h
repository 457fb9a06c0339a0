// One table of fields per JSON record, serving both its writer and its
// reader: the keys in the order they are written, each with its value and
// the rules it is written and read by. A key added, renamed or moved in the
// table changes both directions at once.
//
// A record's table is a specialization of Table:
//
//   template <> struct Table<Limits> {
//     static constexpr std::string_view kType = "Limits";  // named by errors
//     static constexpr bool kFixed = true;                 // see below
//     template <typename S, typename F>
//     static constexpr void Visit(S& l, F&& f) {
//       f("cpu_percent", l.CPUPercent), f("memory_mb", l.MemoryMB), ...;
//     }
//   };
//
// Visit is called with the record const for writing and mutable for
// reading. Each value is a member, or one of the wrappers below around one
// (left out when empty, written in UTC, a codec of its own). A member's
// type picks its JSON form: bool, int64_t, uint64_t, double, text, a time
// (RFC 3339 text), a list of text (null when absent), another record, a
// list of records (null when absent, if optional) or a map of records by
// text key (keys in ascending byte order).
//
// Reading follows base/json_read.h: keys match regardless of letter case,
// unknown keys are ignored, null leaves the field as it was, each key that
// names a field is read in document order (records merge, lists and
// scalars are replaced). A field's path in error messages is its record's
// path and its key ("accounts.limits.iops"); the elements of a list and the
// entries of a map take the path of the list or map itself.
//
// kFixed marks a record of numbers and fixed records only, with plain ASCII
// keys: a compact writer then emits it in one piece (see WriteFixed).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "records/records.h"

namespace records::fields {

using base::json::Json;
using base::json::Writer;

template <typename R>
struct Table;

template <typename R>
concept Record = requires {
  Table<std::remove_cvref_t<R>>::kType;
};

template <typename R>
concept Fixed = Record<R> && requires {
  requires Table<std::remove_cvref_t<R>>::kFixed;
};

// Wrappers a table puts around a member. -------------------------------------

// Left out of the document when empty: "", false, 0, an empty list.
template <typename T>
struct OmitEmpty {
  T& v;
};
template <typename T>
OmitEmpty(T&) -> OmitEmpty<T>;

// Left out of the document while `omit` holds (read whenever present).
template <typename T>
struct OmitIf {
  T& v;
  bool omit;
};
template <typename T>
OmitIf(T&, bool) -> OmitIf<T>;

// A time written in UTC whatever its offset.
template <typename T>
struct InUTC {
  T& v;
};
template <typename T>
InUTC(T&) -> InUTC<T>;

// A list of records whose elements, as read, are added to those it holds,
// so that keys naming it in two cases both count; a plain list is replaced.
template <typename T>
struct Appended {
  T& v;
};
template <typename T>
Appended(T&) -> Appended<T>;

// A record read as a document of its own: the paths in its errors start
// afresh ("accounts.uid", not "desired.accounts.uid").
template <typename T>
struct Document {
  T& v;
};
template <typename T>
Document(T&) -> Document<T>;

// A value with a codec of its own: C::Write(Writer&, const T&) and
// C::Read(const Json&, std::string_view path, T*).
template <typename C, typename T>
struct With {
  T& v;
};
template <typename C, typename T>
With<C, T> Use(T& v) {
  return {v};
}

// Writing. -------------------------------------------------------------------

inline void Write(Writer& w, bool v) { w.Bool(v); }
inline void Write(Writer& w, int64_t v) { w.Int(v); }
inline void Write(Writer& w, uint64_t v) { w.Uint(v); }
inline void Write(Writer& w, double v) { w.Double(v); }
inline void Write(Writer& w, const std::string& v) { w.String(v); }
inline void Write(Writer& w, const base::Time& v) { w.Time(v); }
void Write(Writer& w, const std::optional<std::vector<std::string>>& list);
template <Record R>
void Write(Writer& w, const R& r);
template <Record R>
void Write(Writer& w, const std::vector<R>& list);
template <Record R>
void Write(Writer& w, const std::optional<std::vector<R>>& list);
template <Record R>
void Write(Writer& w, const std::map<std::string, R>& map);
template <typename T>
void Write(Writer& w, const OmitEmpty<T>& x) {
  Write(w, x.v);
}
template <typename T>
void Write(Writer& w, const OmitIf<T>& x) {
  Write(w, x.v);
}
template <typename T>
void Write(Writer& w, const InUTC<T>& x) {
  w.Time(x.v.UTC());
}
template <typename T>
void Write(Writer& w, const Appended<T>& x) {
  Write(w, x.v);
}
template <typename T>
void Write(Writer& w, const Document<T>& x) {
  Write(w, x.v);
}
template <typename C, typename T>
void Write(Writer& w, const With<C, T>& x) {
  C::Write(w, x.v);
}

template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

template <typename V>
bool Omitted(const V&) {
  return false;
}
template <typename T>
bool Omitted(const OmitEmpty<T>& x) {
  return Empty(x.v);
}
template <typename T>
bool Omitted(const OmitIf<T>& x) {
  return x.omit;
}

// Token by token, at any indentation. S is R, or a stand-in with the same
// members (a writer's view of values kept elsewhere).
template <Record R, typename S = R>
void WriteFields(Writer& w, const S& r) {
  w.BeginObject();
  Table<R>::Visit(r, [&](std::string_view key, const auto& v) {
    if (Omitted(v)) return;
    w.Key(key);
    Write(w, v);
  });
  w.EndObject();
}

// The fixed records' compact path: the whole record into reserved space
// with no per-token bookkeeping. It pays: a 120-window backlog of 2,000
// accounts (report_bench) encoded at 0.46-0.58x of the to_chars floor with
// it and at 0.34-0.38x token by token, in the same run.
namespace fixed {

constexpr size_t MaxSize(double) { return Writer::kMaxDouble; }
constexpr size_t MaxSize(int64_t) { return Writer::kMaxInt; }
constexpr size_t MaxSize(uint64_t) { return Writer::kMaxInt; }
template <Fixed R>
constexpr size_t MaxSize(const R& r) {
  size_t n = 2;  // braces
  Table<R>::Visit(r, [&](std::string_view key, const auto& v) { n += key.size() + 4 + MaxSize(v); });
  return n;
}

inline char* Put(char* p, double v) { return Writer::FormatDouble(p, v); }
inline char* Put(char* p, int64_t v) { return Writer::FormatInt(p, v); }
inline char* Put(char* p, uint64_t v) { return Writer::FormatUint(p, v); }
template <Fixed R>
char* Put(char* p, const R& r) {
  *p++ = '{';
  bool first = true;
  // Inlined so that each key's copy is a fixed-size move.
  Table<R>::Visit(
      r, [&](std::string_view key, const auto& v) __attribute__((always_inline)) {
        if (!first) *p++ = ',';
        first = false;
        *p++ = '"';
        std::memcpy(p, key.data(), key.size());
        p += key.size();
        *p++ = '"';
        *p++ = ':';
        p = Put(p, v);
      });
  *p++ = '}';
  return p;
}

inline bool Finite(double v) { return std::isfinite(v); }
inline bool Finite(int64_t) { return true; }
inline bool Finite(uint64_t) { return true; }
template <Fixed R>
bool Finite(const R& r) {
  bool ok = true;
  Table<R>::Visit(r, [&](std::string_view, const auto& v) { ok = ok && Finite(v); });
  return ok;
}

}  // namespace fixed

// A non-finite float takes the token path, which records the failure.
template <Fixed R>
void WriteFixed(Writer& w, const R& r) {
  static constexpr size_t kMax = fixed::MaxSize(R{});
  if (w.compact() && fixed::Finite(r)) {
    w.Raw(kMax, [&](char* p) { return fixed::Put(p, r); });
  } else {
    WriteFields<R>(w, r);
  }
}

template <Record R>
void Write(Writer& w, const R& r) {
  if constexpr (Fixed<R>) {
    WriteFixed(w, r);
  } else {
    WriteFields<R>(w, r);
  }
}

template <Record R>
void Write(Writer& w, const std::vector<R>& list) {
  w.BeginArray();
  for (const auto& r : list) Write(w, r);
  w.EndArray();
}

template <Record R>
void Write(Writer& w, const std::optional<std::vector<R>>& list) {
  if (list) {
    Write(w, *list);
  } else {
    w.Null();
  }
}

template <Record R>
void Write(Writer& w, const std::map<std::string, R>& map) {
  w.BeginObject();
  for (const auto& [key, r] : map) {
    w.Key(key);
    Write(w, r);
  }
  w.EndObject();
}

// Reading. -------------------------------------------------------------------

base::Status Read(const Json& j, std::string_view path, bool& v);
base::Status Read(const Json& j, std::string_view path, int64_t& v);
base::Status Read(const Json& j, std::string_view path, uint64_t& v);
base::Status Read(const Json& j, std::string_view path, double& v);
base::Status Read(const Json& j, std::string_view path, std::string& v);
// An RFC 3339 text ("parsing time \"x\": not an RFC 3339 time" otherwise).
base::Status Read(const Json& j, std::string_view path, base::Time& v);
base::Status Read(const Json& j, std::string_view path, std::optional<std::vector<std::string>>& v);
template <Record R>
base::Status Read(const Json& j, std::string_view path, R& r);
template <Record R>
base::Status Read(const Json& j, std::string_view path, std::vector<R>& list);
template <Record R>
base::Status Read(const Json& j, std::string_view path, std::optional<std::vector<R>>& list);
template <Record R>
base::Status Read(const Json& j, std::string_view path, std::map<std::string, R>& map);
template <typename T>
base::Status Read(const Json& j, std::string_view path, OmitEmpty<T> x) {
  return Read(j, path, x.v);
}
template <typename T>
base::Status Read(const Json& j, std::string_view path, OmitIf<T> x) {
  return Read(j, path, x.v);
}
template <typename T>
base::Status Read(const Json& j, std::string_view path, InUTC<T> x) {
  return Read(j, path, x.v);
}
template <Record R>
base::Status Read(const Json& j, std::string_view path, Appended<std::vector<R>> x);
template <typename T>
base::Status Read(const Json& j, std::string_view, Document<T> x);
template <typename C, typename T>
base::Status Read(const Json& j, std::string_view path, With<C, T> x) {
  return C::Read(j, path, &x.v);
}

// The record's keys in table order.
template <Record R>
std::span<const std::string_view> Keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    R r{};
    Table<R>::Visit(r, [&](std::string_view key, auto&&) { out.push_back(key); });
    return out;
  }();
  return keys;
}

// Reads the value j into the field at position i of r's table.
template <Record R>
base::Status ReadField(const Json& j, std::string_view path, R& r, size_t i) {
  base::Status st = base::Ok();
  size_t at = 0;
  Table<R>::Visit(r, [&](std::string_view key, auto&& field) {
    if (at++ == i) st = Read(j, base::json::FieldPath(path, key), field);
  });
  return st;
}

// Reads the object j into r over its current values, by the rules above;
// null leaves r as it is, anything else but an object fails naming `path`
// and the record's type. `seen`, when given, gets bit i set for each field
// i of the table that a non-null value was read into.
template <Record R>
base::Status ReadObject(const Json& j, std::string_view path, R& r, uint64_t* seen = nullptr) {
  return base::json::ForEachField(j, Keys<R>(), path, Table<R>::kType, [&](size_t i, const Json& v) {
    if (seen) *seen |= uint64_t{1} << i;
    return ReadField(v, path, r, i);
  });
}

// For a document read by name rather than in document order: each field,
// in table order, from the member base::json::FindKey finds for its key
// (the exact name, else the first in another case); null or missing ones
// are skipped. j must be an object.
template <Record R>
base::Status ReadByName(const Json& j, R& r, uint64_t* seen = nullptr) {
  const auto keys = Keys<R>();
  for (size_t i = 0; i < keys.size(); i++) {
    const Json* v = base::json::FindKey(j, keys[i]);
    if (!v || v->is_null()) continue;
    if (seen) *seen |= uint64_t{1} << i;
    if (auto st = ReadField(*v, "", r, i); !st) return st;
  }
  return base::Ok();
}

template <Record R>
base::Status Read(const Json& j, std::string_view path, R& r) {
  return ReadObject(j, path, r);
}

// Null elements stay default, as a missing object would.
template <Record R>
base::Status Read(const Json& j, std::string_view path, Appended<std::vector<R>> x) {
  if (!j.is_array()) return std::unexpected(base::json::TypeError(j, path, "[]" + std::string(Table<R>::kType)));
  for (const Json& e : j) {
    R r{};
    if (auto st = ReadObject(e, path, r); !st) return st;
    x.v.push_back(std::move(r));
  }
  return base::Ok();
}

template <Record R>
base::Status Read(const Json& j, std::string_view path, std::vector<R>& list) {
  std::vector<R> fresh;
  if (auto st = Read(j, path, Appended{fresh}); !st) return st;
  list = std::move(fresh);
  return base::Ok();
}

template <Record R>
base::Status Read(const Json& j, std::string_view path, std::optional<std::vector<R>>& list) {
  std::vector<R> fresh;
  if (auto st = Read(j, path, Appended{fresh}); !st) return st;
  list = std::move(fresh);
  return base::Ok();
}

// Each entry is read into a fresh record: a key named twice replaces the
// earlier entry as a whole.
template <Record R>
base::Status Read(const Json& j, std::string_view path, std::map<std::string, R>& map) {
  if (!j.is_object())
    return std::unexpected(base::json::TypeError(j, path, "map[string]" + std::string(Table<R>::kType)));
  for (const auto& [key, v] : j.items()) {
    R r{};
    if (auto st = ReadObject(v, path, r); !st) return st;
    map[key] = std::move(r);
  }
  return base::Ok();
}

template <typename T>
base::Status Read(const Json& j, std::string_view, Document<T> x) {
  return ReadObject(j, "", x.v);
}

// The shared records' tables. ------------------------------------------------

template <>
struct Table<Usage> {
  static constexpr std::string_view kType = "Usage";
  static constexpr bool kFixed = true;
  template <typename S, typename F>
  static constexpr void Visit(S& u, F&& f) {
    f("cpu", u.CPU), f("mem", u.Mem), f("ep", u.EP), f("nproc", u.NProc), f("io", u.IO), f("iops", u.IOPS);
  }
};

template <>
struct Table<Faults> {
  static constexpr std::string_view kType = "Faults";
  static constexpr bool kFixed = true;
  template <typename S, typename F>
  static constexpr void Visit(S& x, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) { (f(kFaultClasses[I].name, x.*kFaultClasses[I].count), ...); }
    (std::make_index_sequence<kFaultClasses.size()>{});
  }
};

template <>
struct Table<Limits> {
  static constexpr std::string_view kType = "Limits";
  static constexpr bool kFixed = true;
  template <typename S, typename F>
  static constexpr void Visit(S& l, F&& f) {
    f("cpu_percent", l.CPUPercent), f("memory_mb", l.MemoryMB), f("tasks", l.Tasks), f("io_mbps", l.IOMBps),
        f("iops", l.IOPS), f("entry_procs", l.EntryProcs);
  }
};

template <>
struct Table<Stat> {
  static constexpr std::string_view kType = "Stat";
  static constexpr bool kFixed = true;
  template <typename S, typename F>
  static constexpr void Visit(S& s, F&& f) {
    f("avg", s.Avg), f("max", s.Max), f("faults", s.Faults), f("samples", s.Samples);
  }
};

template <>
struct Table<Account> {
  static constexpr std::string_view kType = "Account";
  template <typename S, typename F>
  static void Visit(S& a, F&& f) {
    f("username", a.Username), f("uid", a.UID), f("limits", a.Limits);
  }
};

template <>
struct Table<Payload> {
  static constexpr std::string_view kType = "Payload";
  template <typename S, typename F>
  static void Visit(S& p, F&& f) {
    f("server", p.Server), f("php", p.PHP), f("current", p.Current), f("serial", OmitEmpty{p.Serial}),
        f("replace_ols", OmitEmpty{p.ReplaceOLS});
  }
};

template <>
struct Table<Task> {
  static constexpr std::string_view kType = "Task";
  template <typename S, typename F>
  static void Visit(S& t, F&& f) {
    f("id", t.ID), f("type", t.Type), f("payload", t.Payload);
  }
};

// `accounts` is written null when absent and [] when empty.
template <>
struct Table<Desired> {
  static constexpr std::string_view kType = "Desired";
  template <typename S, typename F>
  static void Visit(S& d, F&& f) {
    f("enabled", d.Enabled), f("accounts", d.Accounts), f("tasks", OmitEmpty{d.Tasks}),
        f("report_seconds", OmitEmpty{d.ReportSeconds});
  }
};

}  // namespace records::fields
