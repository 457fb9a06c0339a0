// The times and spans the operator's commands take as flags, with one
// meaning in every command: a span ends at -until (default now) and -since
// is a duration back from that end, or a time of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace cli {

// What a TIME may be, for help texts and complaints.
inline constexpr char kTimeForms[] =
    "today, yesterday, 6:47, 06:47:30, 2026-12-17 06:47, RFC 3339 (2026-12-17T06:47:00+01:00) or 2h (ago)";
inline constexpr char kDurationForms[] = "a duration such as 90s, 30m, 2h, 1d or 1h30m";

// A duration such as 90s, 30m, 2h, 1d or 1h30m, in seconds.
bool ParseSince(std::string_view text, int64_t* seconds);

// A point in time, Unix seconds:
//   today, yesterday       the start of that local day
//   H:MM, HH:MM[:SS]       a local time of day: today, or yesterday when
//                          that is still to come
//   YYYY-MM-DD HH:MM[:SS]  a local date and time ("T" or a space between)
//   RFC 3339               "2026-12-17T14:02:00+01:00", "...Z"
//   DURATION               that long ago ("2h")
bool ParseWhen(std::string_view text, const base::Time& now, int64_t* unix);

// A span of time, [from, to) in Unix seconds.
struct Span {
  int64_t from = 0, to = 0;
};

// -since and -until: to is -until, or now when empty; from is -since as a
// duration back from `to`, or as a TIME; an empty -since goes back
// `defaultBack` seconds (a negative one: no start). Empty on success, else
// the complaint for the operator ("invalid value ... for flag -since: ...").
std::string ParseSpan(std::string_view since, std::string_view until, const base::Time& now, int64_t defaultBack,
                      Span* out);

// "invalid value \"TEXT\" for flag -FLAG: a time such as ...".
std::string BadTime(std::string_view flag, std::string_view text);

}  // namespace cli
