/*
 * Converts between epoch seconds and RFC 3339 text with its own calendar arithmetic, taking just
 * the clocks and the local zone offset from the system. Formatting adds the offset, splits the sum
 * into day number and time of day, and turns the day into a date. Parsing goes the other way and
 * subtracts the offset, so sec stays UTC throughout. Text carries no monotonic reading, so a
 * parsed time is compared by wall clock.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

// Days from civil date, proleptic Gregorian (Howard Hinnant's algorithm);
// valid for year 1 as well as 1970 onwards.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31. The -3 wraps as unsigned,
  // and the sum wraps back.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. The last term matters on an era's final day alone:
  // 146096 - 100 + 4 - 1 = 145999, which is year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The offset in force at that instant, so summer time is followed; 0, printed as UTC, when the
// conversion fails.
int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Writes date and time of day; `digits` fraction digits (-1: trimmed, up to 9).
std::string Format(const Time& t, int digits) {
  int64_t local = t.sec + t.offset;
  int64_t days = local / 86400, rem = local % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60));
  std::string s(buf, n);
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09d", t.nsec);
  if (digits < 0) {
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') len--;
    if (len > 0) s += '.' + std::string(frac, len);
  } else if (digits > 0) {
    // Cut, not rounded: 999,999,999 ns prints .999 and never carries into the seconds.
    s += '.' + std::string(frac, digits);
  }
  if (t.offset == 0) {
    s += 'Z';
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is written separately, or both fields would carry a minus: -12600 prints -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    s += buf;
  }
  return s;
}

bool Digits(const std::string& s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Local() const {
  Time t = *this;
  t.offset = LocalOffset(sec);
  return t;
}

double Time::SecondsSince(const Time& earlier) const {
  if (mono != 0 && earlier.mono != 0) {
    int64_t ns = mono - earlier.mono;
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  }
  int64_t s = sec - earlier.sec;
  int64_t ns = static_cast<int64_t>(nsec) - earlier.nsec;
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, -1); }
std::string FormatRFC3339Millis(const Time& t) { return Format(t, 3); }

bool ParseRFC3339(const std::string& s, Time* out) {
  int64_t y, mo, d, h, mi, se;
  // The length test stands before the fixed indexes: 19 characters of date and time plus at least
  // one for the zone.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped; .5 gives 5 * 100000000 = 500000000.
      if (pos - start < 9) nsec += (s[pos] - '0') * scale, scale /= 10;
      pos++;
    }
    if (pos == start) return false;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om))
      return false;
    // Zones lie within a day of UTC: "+99:99" is no offset at all.
    if (oh > 23 || om > 59) return false;
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  Time t;
  t.sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  *out = t;
  return true;
}

Time Now() {
  struct timespec wall, mono;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Time t;
  t.sec = wall.tv_sec;
  t.nsec = static_cast<int32_t>(wall.tv_nsec);
  t.offset = LocalOffset(t.sec);
  t.mono = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
  // 0 stands for no reading, so a real one of 0 is moved up by a nanosecond.
  if (t.mono == 0) t.mono = 1;
  return t;
}

}  // namespace base
