// The program's logger: one line per record, key=value text:
//   time=2026-12-15T02:43:23.123+01:00 level=INFO msg="varnholt-lve started" version=1.0.3
// Written by hand because the line form is part of this program's interface
// (operators grep and parse it).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace base {

enum class Level { kDebug, kInfo, kWarn };

// One attribute; the value is formatted when the attribute is made.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, double v);
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
};

// The longest value a log line carries whole. journald splits a stream
// line at 48 KiB and takes the rest as a record of its own, priority prefix
// included: a name of outside origin must never bring a line near that.
inline constexpr size_t kMaxLogValue = 1024;

// Formats a value for a log line: quoted (Quote) when empty or when it holds
// a space, a quote, '=' or a control or non-printable character. A value
// longer than kMaxLogValue is cut there and ends in "...[<size> bytes]",
// its whole size.
std::string LogValue(std::string_view v);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error with one write(2) per line, each with the
  // syslog priority prefix when standard error is the journal's stream.
  explicit Logger(Level min = Level::kInfo);
  Logger(Level min, Sink sink, NowFn now = Now);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const { return level >= min_; }
  // Starts each line with its syslog priority ("<7>" debug, "<6>" info,
  // "<4>" warning), which journald takes as the record's priority and strips.
  void SetPriorityPrefix(bool on) { priorityPrefix_ = on; }

  // Formats one line (with its final newline) without writing it.
  std::string Format(const Time& t, Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  Level min_;
  Sink sink_;
  NowFn now_;
  bool priorityPrefix_ = false;
};

// Whether fd is the stream systemd connected to the journal: $JOURNAL_STREAM
// ("DEVICE:INODE", in decimal) names it. nullptr or a mismatch: false, so a
// redirected standard error (a file, a pipe to another program) keeps plain
// lines.
bool IsJournalStream(int fd, const char* journalStream);

// A logger that drops everything (for components built without one).
const Logger& NopLogger();

}  // namespace base
