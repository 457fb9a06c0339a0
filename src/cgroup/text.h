// Small allocation-free helpers for kernel text, shared with the sampler.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace cgroup {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space separated field of *rest, consumed from it; empty when
// none is left.
inline std::string_view NextField(std::string_view* rest) {
  size_t i = 0, n = rest->size();
  while (i < n && IsSpace((*rest)[i])) i++;
  size_t start = i;
  while (i < n && !IsSpace((*rest)[i])) i++;
  std::string_view f = rest->substr(start, i - start);
  rest->remove_prefix(i);
  return f;
}

// The next line of *rest (without its newline), consumed from it. `more` is
// false once nothing is left; a final line without a newline still counts.
inline std::string_view NextLine(std::string_view* rest, bool* more) {
  *more = !rest->empty();
  size_t nl = rest->find('\n');
  std::string_view line = rest->substr(0, nl);
  rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
  return line;
}

// Truncation toward zero that saturates instead of overflowing: a rate over
// a nanosecond interval or a nonsense cpu.max must not be undefined
// behaviour. NaN gives 0.
inline int64_t TruncInt64(double x) {
  if (x != x) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace cgroup
