#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace base {

Attr::Attr(std::string_view k, double v) : key(k) {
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
  if (v.empty()) return "\"\"";
  for (size_t i = 0; i < v.size();) {
    char32_t c;
    size_t n = DecodeUTF8(v, i, &c);
    if (n == 0) return Quote(v);
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 ||
        c == 0x2029 || c == 0xFEFF || c == 0xAD)
      return Quote(v);
    i += n;
  }
  return std::string(v);
}

namespace {

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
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

}  // namespace

Logger::Logger(Level min) : Logger(min, WriteStderr, Now) {}

Logger::Logger(Level min, Sink sink, NowFn now) : min_(min), sink_(std::move(sink)), now_(std::move(now)) {}

std::string Logger::Format(const Time& t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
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
  if (!Enabled(level) || !sink_) return;
  sink_(Format(now_(), level, msg, attrs));
}

const Logger& NopLogger() {
  static const Logger nop(Level::kWarn, nullptr);
  return nop;
}

}  // namespace base
