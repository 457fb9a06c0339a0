// The times and spans every operator command takes, in the host's zone.
#include "cli/when.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testutil.h"

namespace {

// 2026-12-18T06:50:00Z.
constexpr int64_t kNow = 1797576600;

struct WhenCase {
  const char* text;
  bool ok;
  int64_t want;  // Unix seconds
};

void Check(const WhenCase& c, int64_t now) {
  int64_t got = 0;
  EXPECT_EQ(cli::ParseWhen(c.text, base::Time{now, 0, 0, 0}, &got), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(got, c.want) << c.text << ": " << base::FormatRFC3339Nano(base::Time{got, 0, 0, 0});
  }
}

TEST(When, EveryFormInAZoneWithAnOffset) {
  // Kolkata, UTC+5:30: now is 12:20 local.
  testutil::ZoneGuard zone("IST-5:30");
  const int64_t midnight = kNow - (12 * 3600 + 20 * 60);  // 2026-12-18T00:00+05:30
  const WhenCase cases[] = {
      {"today", true, midnight},
      {"yesterday", true, midnight - 86400},
      {"6:47", true, midnight + 6 * 3600 + 47 * 60},
      {"06:47", true, midnight + 6 * 3600 + 47 * 60},
      {"06:47:30", true, midnight + 6 * 3600 + 47 * 60 + 30},
      {"12:21", true, midnight - 86400 + 12 * 3600 + 21 * 60},  // still to come: yesterday's
      {"2026-12-17 06:47", true, midnight - 86400 + 6 * 3600 + 47 * 60},
      {"2026-12-17T6:47:05", true, midnight - 86400 + 6 * 3600 + 47 * 60 + 5},
      {"2026-12-18T06:47:00Z", true, kNow - 180},
      {"2026-12-18T06:47:00+01:00", true, kNow - 180 - 3600},
      {"2h", true, kNow - 7200},
      {"1h30m", true, kNow - 5400},
      {"24:00", false, 0},
      {"6:7", false, 0},
      {"06:47:5", false, 0},
      {"2026-02-31 10:00", false, 0},
      {"2026-12-18T06:47:00+99:99", false, 0},
      {"tomorrow", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) Check(c, kNow);
}

TEST(When, TodayAcrossMidnight) {
  testutil::ZoneGuard zone("CET-1");
  // 00:05 local on the 18th: today began five minutes ago, 23:59 was
  // yesterday's, and yesterday began a day before that.
  const int64_t now = 1797548400 + 300;  // 2026-12-17T23:05:00Z
  const int64_t midnight = now - 300;
  for (const auto& c : {WhenCase{"today", true, midnight}, WhenCase{"yesterday", true, midnight - 86400},
                        WhenCase{"23:59", true, midnight - 60}, WhenCase{"0:01", true, midnight + 60}})
    Check(c, now);
  // One second before midnight, today is the day before.
  Check({"today", true, midnight - 86400}, midnight - 1);
}

TEST(When, OneMeaningOfASpan) {
  testutil::ZoneGuard zone("UTC0");
  const base::Time now{kNow, 0, 0, 0};
  struct Case {
    const char *since, *until;
    int64_t defaultBack;
    std::string complaint;  // a part of it; empty: parsed
    int64_t from, to;
  } cases[] = {
      {"", "", 86400, "", kNow - 86400, kNow},
      {"", "", -1, "", INT64_MIN, kNow},
      {"1m", "06:43", 86400, "", kNow - 420 - 60, kNow - 420},  // back from -until, not from now
      {"today", "", 86400, "", kNow - (6 * 3600 + 50 * 60), kNow},
      {"06:00", "06:30", 86400, "", kNow - 3000, kNow - 1200},
      {"06:30", "06:00", 86400, "-since 06:30 is not before -until 06:00", 0, 0},
      {"soon", "", 86400, "invalid value \"soon\" for flag -since: a duration such as", 0, 0},
      {"", "25:00", 86400, "invalid value \"25:00\" for flag -until: a time such as today, yesterday", 0, 0},
  };
  for (const auto& c : cases) {
    cli::Span span;
    std::string got = cli::ParseSpan(c.since, c.until, now, c.defaultBack, &span);
    SCOPED_TRACE(std::string(c.since) + " / " + c.until);
    if (c.complaint.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(span.from, c.from);
      EXPECT_EQ(span.to, c.to);
    } else {
      EXPECT_NE(got.find(c.complaint), std::string::npos) << got;
    }
  }
}

}  // namespace
