// A streaming JSON writer for every document this program writes (report,
// persisted state, status file, indented status output). Written by hand
// because the exact form is part of the exchange with the controllers:
// compact or two-space indented; floats as the shortest text that reads back
// to the same double, in exponent form only below 1e-6 or from 1e21;
// invalid UTF-8 as \ufffd; <, >, & and U+2028/U+2029 escaped. A non-finite
// float makes the whole document fail (ok() turns false).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace base::json {

class Writer {
 public:
  // Appends to *out. indent 0 writes compact; n writes n spaces per level.
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);

  void String(std::string_view s) {
    Value();
    AppendString(out_, s);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v) {
    Value();
    out_->append(v ? "true" : "false");
  }
  void Null() {
    Value();
    out_->append("null");
  }
  void Time(const base::Time& t) { String(FormatRFC3339Nano(t)); }

  // True when writing compact (indent 0). Record writers then may emit a
  // whole record in one piece through Raw.
  bool compact() const { return indent_ == 0; }

  // Writes one value of at most `max` bytes produced by fill(char* dst),
  // which returns the end of what it wrote. The separator before the value
  // is the writer's; the text itself must be valid compact JSON and is not
  // checked. This is the fast path for records of fixed layout: one capacity
  // check for the whole record instead of one per token.
  template <typename Fill>
  void Raw(size_t max, Fill&& fill) {
    Value();
    size_t len = out_->size();
    out_->resize_and_overwrite(len + max, [&](char* p, size_t) { return static_cast<size_t>(fill(p + len) - p); });
  }

  bool ok() const { return error_.empty(); }
  // "json: unsupported value: NaN" and the like; empty when ok.
  const std::string& error() const { return error_; }

  // Appends s as a JSON string literal with this writer's escaping.
  static void AppendString(std::string* out, std::string_view s);
  // Appends the number text of a double (finite only).
  static void AppendDouble(std::string* out, double v);
  // Writes the number text of a finite double at p, at most kMaxDouble
  // bytes (it may store scratch bytes anywhere in them); returns its end.
  static constexpr size_t kMaxDouble = 32;
  static char* FormatDouble(char* p, double v);
  // Writes the decimal text of an integer at p, at most kMaxInt bytes
  // (scratch bytes too may land anywhere in them); returns its end. Counters are mostly below 100, which skip the
  // general conversion.
  static constexpr size_t kMaxInt = 20;
  static char* FormatUint(char* p, uint64_t v) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    if (v < 100) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
      return p + 2;
    }
    return FormatLongUint(p, v);
  }
  static char* FormatInt(char* p, int64_t v) {
    if (v >= 0) return FormatUint(p, static_cast<uint64_t>(v));
    *p = '-';
    return FormatUint(p + 1, 0 - static_cast<uint64_t>(v));
  }

 private:
  static char* FormatLongUint(char* p, uint64_t v);  // v >= 100

  struct Level {
    int count = 0;
  };
  void Value();  // separator / indentation before a value
  void Open(char c);
  void Close(char c);
  void Newline(size_t depth);

  std::string* out_;
  int indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string error_;
};

}  // namespace base::json
