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

  bool ok() const { return error_.empty(); }
  // "json: unsupported value: NaN" and the like; empty when ok.
  const std::string& error() const { return error_; }

  // Appends s as a JSON string literal with this writer's escaping.
  static void AppendString(std::string* out, std::string_view s);
  // Appends the number text of a double (finite only).
  static void AppendDouble(std::string* out, double v);

 private:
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
