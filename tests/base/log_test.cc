#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LogValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"/var/lib/varnholt", "/var/lib/varnholt"},
      {"[4242 4243]", "\"[4242 4243]\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\xff\""},
      {"bell\a", "\"bell\\a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LogValue(c.in), c.want) << c.in;
}

TEST(Logger, LineLayoutAndThreshold) {
  std::vector<std::string> lines;
  base::Time t;
  t.sec = 1765766603;  // 2025-12-15T02:43:23Z
  t.nsec = 45600000;
  t.offset = 3600;
  base::Logger log(base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t; });
  log.Info("varnholt-lve started", {{"version", "1.0.3"}, {"sample_s", int64_t{5}}, {"io_device", ""}});
  log.Warn("report failed", {{"err", base::Error("all controllers failed: x")}, {"pending_windows", 3}});
  log.Debug("moved into slice", {{"uid", 1001}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2025-12-15T03:43:23.045+01:00 level=INFO msg=\"varnholt-lve started\" version=1.0.3 sample_s=5 "
            "io_device=\"\"\n");
  EXPECT_EQ(lines[1],
            "time=2025-12-15T03:43:23.045+01:00 level=WARN msg=\"report failed\" err=\"all controllers failed: x\" "
            "pending_windows=3\n");

  base::Logger debug(base::Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t.UTC(); });
  debug.Debug("moved into slice", {{"uid", 1001}, {"ok", true}});
  EXPECT_EQ(lines.back(), "time=2025-12-15T02:43:23.045Z level=DEBUG msg=\"moved into slice\" uid=1001 ok=true\n");
}

}  // namespace
