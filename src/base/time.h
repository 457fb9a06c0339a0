// Wall-clock times as this program exchanges them: seconds and nanoseconds
// since the Unix epoch, the zone offset to print them in, and (for times
// taken from a clock) a monotonic reading so that elapsed time is immune to
// wall-clock jumps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace base {

struct Time {
  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroSec = -62135596800;

  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0..999,999,999
  int32_t offset = 0;      // zone offset east of UTC, seconds (printing only)
  int64_t mono = 0;        // steady-clock nanoseconds; 0 when none

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // The same instant printed in UTC, without the monotonic reading.
  Time UTC() const { return Time{sec, nsec, 0, 0}; }
  // The same instant in the host's local zone.
  Time Local() const;
  // UTC, monotonic reading dropped, fraction of a second dropped.
  Time TruncatedUTC() const { return Time{sec, 0, 0, 0}; }
  // Seconds from `earlier` to this time: monotonic readings when both have
  // one, wall clock otherwise.
  double SecondsSince(const Time& earlier) const;
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and "Z"
// or the offset: the form used in every JSON document.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with exactly three fractional digits: the log line's time.
std::string FormatRFC3339Millis(const Time& t);
// Parses what FormatRFC3339Nano writes (any fraction length, Z or offset).
bool ParseRFC3339(const std::string& s, Time* out);

// Now() reads the real clocks: local zone offset, wall time and monotonic.
Time Now();
// An injectable clock; tests substitute it.
using NowFn = std::function<Time()>;

}  // namespace base
