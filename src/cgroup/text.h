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
