/*
 * Turns the operator's time texts into Unix seconds. Small helpers each consume a prefix of a
 * string_view, and ParseWhen tries the accepted forms one after another until one fits. ParseSpan
 * builds on it and on ParseSince, settling the end of the span first because a duration counts
 * back from there. Local forms go through mktime and so depend on the process's time zone.
 */
#include "cli/when.h"

#include <climits>
#include <ctime>
#include <string>

#include "base/quote.h"

namespace cli {

namespace {

// Reads between min and max digits into *v.
bool Digits(std::string_view& s, size_t min, size_t max, int* v) {
  size_t n = 0;
  int x = 0;
  while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') x = x * 10 + (s[n++] - '0');
  // Too few digits leave both s and *v untouched. Callers ask for at most four, so x cannot
  // overflow.
  if (n < min) return false;
  s.remove_prefix(n);
  *v = x;
  return true;
}

bool Sep(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "H:MM", "HH:MM" or "HH:MM:SS" (one digit of hour allowed), the whole of s.
bool TimeOfDay(std::string_view s, std::tm* tm) {
  if (!Digits(s, 1, 2, &tm->tm_hour) || !Sep(s, ':') || !Digits(s, 2, 2, &tm->tm_min)) return false;
  tm->tm_sec = 0;
  if (!s.empty() && (!Sep(s, ':') || !Digits(s, 2, 2, &tm->tm_sec))) return false;
  return s.empty() && tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec < 60;
}

// The local time; `strict` refuses a date mktime would roll over
// (2026-02-31).
bool Local(std::tm tm, int64_t* unix, bool strict = true) {
  // -1 lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::tm check = tm;
  time_t t = std::mktime(&tm);
  if (t == -1 || (strict && (tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon))) return false;
  *unix = t;
  return true;
}

// Today's local date at `now`, the time of day cleared.
std::tm Today(const base::Time& now) {
  const time_t n = static_cast<time_t>(now.sec);
  std::tm today{};
  localtime_r(&n, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  return today;
}

}  // namespace

// Adds up number and unit pairs: "1h30m" is 3600 + 1800 = 5400. A number without a unit is
// refused, and the limit of nine digits keeps each product far inside int64_t. *seconds is written
// only on success.
bool ParseSince(std::string_view text, int64_t* seconds) {
  int64_t total = 0;
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    uint64_t n = 0;
    if (digits == 0 || digits > 9 || digits == text.size() || !base::ParseUint64(text.substr(0, digits), &n))
      return false;
    int64_t unit = 0;
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return false;
    }
    total += static_cast<int64_t>(n) * unit;
    text.remove_prefix(digits + 1);
  }
  *seconds = total;
  return true;
}

bool ParseWhen(std::string_view text, const base::Time& now, int64_t* unix) {
  base::Time t;
  if (base::ParseRFC3339(std::string(text), &t)) {
    *unix = t.sec;
    return true;
  }
  if (int64_t ago = 0; ParseSince(text, &ago)) {
    *unix = now.sec - ago;
    return true;
  }
  if (text == "today" || text == "yesterday") {
    std::tm day = Today(now);
    if (text == "yesterday") day.tm_mday--;  // the 0th is the last of the month before
    // Not strict, because on 1 March "yesterday" is day 0, which mktime has to roll back into
    // February.
    return Local(day, unix, false);
  }
  std::tm tm{};
  if (TimeOfDay(text, &tm)) {
    std::tm today = Today(now);
    tm.tm_year = today.tm_year, tm.tm_mon = today.tm_mon, tm.tm_mday = today.tm_mday;
    if (!Local(tm, unix)) return false;
    if (*unix > now.sec) {
      // Stepping the calendar day, not subtracting 86400 seconds, keeps the wall-clock time when
      // the clocks change in between.
      tm.tm_mday--;
      return Local(tm, unix, false);
    }
    return true;
  }
  std::string_view s = text;
  int year = 0;
  if (!Digits(s, 4, 4, &year) || !Sep(s, '-') || !Digits(s, 2, 2, &tm.tm_mon) || !Sep(s, '-') ||
      !Digits(s, 2, 2, &tm.tm_mday) || s.empty() || (s.front() != ' ' && s.front() != 'T'))
    return false;
  s.remove_prefix(1);
  tm.tm_year = year - 1900;
  // tm counts months from 0 and years from 1900, so 2026-12 becomes 126 and 11. Month 13 becomes
  // 12, which mktime rolls into January, and Local then refuses it.
  tm.tm_mon -= 1;
  // Overwrites the hour that the failed time-of-day attempt may have left in tm, such as 20 from
  // "2026".
  return TimeOfDay(s, &tm) && Local(tm, unix);
}

std::string BadTime(std::string_view flag, std::string_view text) {
  return "invalid value " + base::Quote(text) + " for flag -" + std::string(flag) + ": a time such as " + kTimeForms;
}

std::string ParseSpan(std::string_view since, std::string_view until, const base::Time& now, int64_t defaultBack,
                      Span* out) {
  out->to = now.sec;
  if (!until.empty() && !ParseWhen(until, now, &out->to)) return BadTime("until", until);
  if (since.empty()) {
    out->from = defaultBack < 0 ? INT64_MIN : out->to - defaultBack;
    return {};
  }
  // Tried before ParseWhen, which would count the duration back from now: with an end of 10000,
  // "2h" gives 10000 - 7200 = 2800. A duration is never negative, so only a TIME needs the order
  // check below.
  if (int64_t back = 0; ParseSince(since, &back)) {
    out->from = out->to - back;
    return {};
  }
  if (!ParseWhen(since, now, &out->from))
    return "invalid value " + base::Quote(since) + " for flag -since: " + kDurationForms + " (back from -until), or " +
           kTimeForms;
  if (out->from >= out->to)
    return "-since " + std::string(since) + " is not before -until " + (until.empty() ? "(now)" : std::string(until));
  return {};
}

}  // namespace cli
