/*
 * Tests the RFC 3339 texts of base::Time in both directions, and the elapsed time between two
 * readings. A Time holds seconds, nanoseconds, a zone offset and a monotonic reading.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Time, RFC3339Forms) {
  base::Time t;
  // A default Time is the start of year 1, not 1970, although sec counts from the Unix epoch.
  EXPECT_EQ(base::FormatRFC3339Nano(t), "0001-01-01T00:00:00Z");
  t.sec = 1740830400;  // 2025-03-01T12:00:00Z
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2025-03-01T12:00:00Z");
  t.nsec = 120000000;
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2025-03-01T12:00:00.12Z");
  t.nsec = 1;
  // The offset moves the text, not the instant: 12:00 UTC less 4:30 is 07:30.
  t.offset = -(4 * 3600 + 30 * 60);
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2025-03-01T07:30:00.000000001-04:30");
  EXPECT_EQ(base::FormatRFC3339Millis(t), "2025-03-01T07:30:00.000-04:30");
}

TEST(Time, ParseRoundTrip) {
  // The fractions end in a nonzero digit because the formatter drops trailing zeros.
  for (std::string s : {"0001-01-01T00:00:00Z", "2025-03-01T12:00:07Z", "2026-12-15T03:43:23.0456+01:00",
                        "1999-12-31T23:59:59.999999999-08:00"}) {
    base::Time t;
    ASSERT_TRUE(base::ParseRFC3339(s, &t)) << s;
    EXPECT_EQ(base::FormatRFC3339Nano(t), s);
  }
  base::Time t;
  EXPECT_FALSE(base::ParseRFC3339("2025-03-01 12:00:00Z", &t));
  EXPECT_FALSE(base::ParseRFC3339("2025-03-01T12:00:00", &t));
  EXPECT_TRUE(base::ParseRFC3339("0001-01-01T00:00:00Z", &t) && t.IsZero());
}

TEST(Time, OffsetsBeyondADayAreRefused) {
  // Hours and minutes are bounded separately: -00:99 is less than a day and still refused.
  struct Case {
    const char* text;
    bool ok;
    int32_t offset;
  } cases[] = {
      {"2026-12-18T06:47:00+23:59", true, 23 * 3600 + 59 * 60},
      {"2026-12-18T06:47:00-12:00", true, -12 * 3600},
      {"2026-12-18T06:47:00+99:99", false, 0},
      {"2026-12-18T06:47:00+24:00", false, 0},
      {"2026-12-18T06:47:00+01:60", false, 0},
      {"2026-12-18T06:47:00-00:99", false, 0},
  };
  for (const auto& c : cases) {
    base::Time t;
    EXPECT_EQ(base::ParseRFC3339(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.offset, c.offset) << c.text;
    }
  }
}

TEST(Time, ElapsedPrefersTheMonotonicReading) {
  base::Time a{1000, 0, 0, 5'000'000'000}, b{900, 0, 0, 7'500'000'000};  // wall clock went back
  // 7.5 s less 5 s. Once b has no monotonic reading, the wall clock decides: 900 - 1000 = -100.
  EXPECT_DOUBLE_EQ(b.SecondsSince(a), 2.5);
  b.mono = 0;
  EXPECT_DOUBLE_EQ(b.SecondsSince(a), -100);
}

}  // namespace
