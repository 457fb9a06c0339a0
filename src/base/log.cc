/*
 * Turns a log record into one line of text and passes it to a sink. Log drops records below the
 * minimum level or without a sink, then Format reads nothing but its arguments and runs each key
 * and value through LogValue. Quoting there escapes newlines, so a record stays on a single line.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/quote.h"

namespace base {

Attr::Attr(std::string_view k, double v) : key(k) {
  // std::to_chars would spell these "nan" and "inf"; the fixed spellings are set here instead.
  if (std::isnan(v)) {
    value = "NaN";
  } else if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
  }
}

std::string LogValue(std::string_view v) {
  // The size test comes first, so an oversized value is never scanned whole. The marker Cut adds
  // holds a space, so the result needs quotes anyway.
  if (v.size() > kMaxLogValue) return Quote(Cut(v, kMaxLogValue));
  if (v.empty()) return "\"\"";
  for (size_t i = 0; i < v.size();) {
    char32_t c;
    size_t n = DecodeUTF8(v, i, &c);
    if (n == 0) return Quote(v);
    if (c == ' ' || c == '"' || c == '=' || !IsPrintable(c)) return Quote(v);
    i += n;
  }
  return std::string(v);
}

namespace {

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write(2) may take only part of the line, so the loop goes on from the first unwritten byte.
    // An interrupted call is repeated; another error drops the rest.
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
  }
  return "INFO";
}

const char* PriorityPrefix(Level l) {
  switch (l) {
    case Level::kDebug: return "<7>";
    case Level::kInfo: return "<6>";
    case Level::kWarn: return "<4>";
  }
  return "<6>";
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) {
  if (!journalStream) return false;
  std::string_view v(journalStream);
  size_t colon = v.find(':');
  int64_t dev = 0, ino = 0;
  if (colon == std::string_view::npos || !ParseInt64(v.substr(0, colon), &dev) ||
      !ParseInt64(v.substr(colon + 1), &ino))
    return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must match, as an inode number is unique only within its device: "8:1234" needs
  // device 8 and inode 1234.
  return static_cast<int64_t>(st.st_dev) == dev && static_cast<int64_t>(st.st_ino) == ino;
}

Logger::Logger(Level min) : Logger(min, WriteStderr, Now) {
  priorityPrefix_ = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
}

Logger::Logger(Level min, Sink sink, NowFn now) : min_(min), sink_(std::move(sink)), now_(std::move(now)) {}

std::string Logger::Format(const Time& t, Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string line = "time=";
  line += FormatRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += LogValue(a.key);
    line += '=';
    line += LogValue(a.value);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Tested before the clock is read or text is built, so a dropped record costs little. Calling an
  // empty std::function would throw.
  if (!Enabled(level) || !sink_) return;
  if (priorityPrefix_)
    sink_(PriorityPrefix(level) + Format(now_(), level, msg, attrs));
  else
    sink_(Format(now_(), level, msg, attrs));
}

const Logger& NopLogger() {
  // The level stops debug and info records, the null sink stops warnings.
  static const Logger nop(Level::kWarn, nullptr);
  return nop;
}

}  // namespace base
