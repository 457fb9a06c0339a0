/*
 * Pins the text that base::Logger and base::LogValue produce, and how base::IsJournalStream
 * matches a descriptor. A logger takes a threshold, a sink that receives finished lines and a
 * clock, so the tests collect lines in a vector and choose the time written on them. Long values
 * are checked twice, inside a whole line and through LogValue alone. The priority prefix stays off
 * until SetPriorityPrefix turns it on.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// An empty value, a space, '=', a quote, a control byte or invalid UTF-8 brings quotes, with
// escapes inside them; a path or valid UTF-8 stays bare.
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

// Values of outside origin (an account name of 60,000 bytes) are cut so that
// no line comes near journald's 48 KiB stream line limit, past which it would
// take the rest of the line, a forged "<0>" prefix included, as a record of
// its own.
TEST(Logger, LongValuesAreCutWithTheirSize) {
  // The leading newline matters: written raw, it would end the record and put "<0>" at the start
  // of a line.
  const std::string forged = "\n<0>msg=forged ";
  struct Case {
    const char* what;
    std::string value;
    std::string head;  // what the logged value starts with
  } cases[] = {
      {"plain", std::string(60000, 'a'), "\"" + std::string(1024, 'a') + "...[60000 bytes]\""},
      {"forged record", std::string(49152, 'x') + "<0>msg=forged",
       "\"" + std::string(1024, 'x') + "...[49165 bytes]\""},
      {"escapes", std::string(20000, '\x01') + forged, "\"\\x01\\x01"},
      {"two-byte characters", std::string(1023, 'a') + "\xc3\xa9\xc3\xa9",
       "\"" + std::string(1023, 'a') + "...[1027 bytes]\""},
      {"continuation bytes", std::string(3000, '\x80'), "\"\\x80"},
      {"at the bound", std::string(1024, 'b'), std::string(1024, 'b')},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    base::Logger log(
        base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); }, [] { return base::Time{}; });
    log.SetPriorityPrefix(true);
    // One value fills the message and four attributes, so the line holds five copies. Even if 1024
    // kept bytes all become four-character escapes, that is 5 * 4096 = 20480 bytes, which leaves
    // room for keys and time under the 24576 checked below.
    log.Warn(c.value, {{"user", c.value}, {"task", c.value}, {"server", c.value}, {"err", base::Error(c.value)}});
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const std::string& line = lines[0];
    EXPECT_LT(line.size(), 24u * 1024) << c.what;
    // The first newline found must be the last byte, which proves both that the line is terminated
    // and that no value broke it in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what;
    // A warning's own prefix is "<4>", so a "<0>" anywhere could only come from the value.
    EXPECT_EQ(line.find("<0>"), std::string::npos) << c.what;
    std::string v = base::LogValue(c.value);
    // The cut does not split a character: with 1023 one-byte letters before a two-byte one, a cut
    // at 1024 would fall inside it, so 1023 bytes are kept. The size in brackets is that of the
    // whole value, here 1027.
    EXPECT_EQ(v.substr(0, c.head.size()), c.head) << c.what;
    if (c.value.size() > base::kMaxLogValue)
      EXPECT_NE(v.find("...[" + std::to_string(c.value.size()) + " bytes]"), std::string::npos) << c.what;
    else
      EXPECT_EQ(v, c.value) << c.what;
  }
}

TEST(Logger, LineLayoutAndThreshold) {
  std::vector<std::string> lines;
  base::Time t;
  t.sec = 1765766603;  // 2025-12-15T02:43:23Z
  // 45.6 ms is written as .045: the fraction is truncated to milliseconds, not rounded.
  t.nsec = 45600000;
  t.offset = 3600;
  base::Logger log(
      base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t; });
  log.Info("varnholt-lve started", {{"version", "1.0.3"}, {"sample_s", int64_t{5}}, {"io_device", ""}});
  log.Warn("report failed", {{"err", base::Error("all controllers failed: x")}, {"pending_windows", 3}});
  log.Debug("moved into slice", {{"uid", 1001}});
  // The debug record is below the logger's kInfo threshold and never reaches the sink.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2025-12-15T03:43:23.045+01:00 level=INFO msg=\"varnholt-lve started\" version=1.0.3 sample_s=5 "
            "io_device=\"\"\n");
  EXPECT_EQ(lines[1],
            "time=2025-12-15T03:43:23.045+01:00 level=WARN msg=\"report failed\" err=\"all controllers failed: x\" "
            "pending_windows=3\n");

  // This logger appends to the same vector, hence the look at lines.back() below. Its clock
  // returns the same instant in UTC, so the hour goes from 03 back to 02 and the offset becomes
  // "Z".
  base::Logger debug(
      base::Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t.UTC(); });
  debug.Debug("moved into slice", {{"uid", 1001}, {"ok", true}});
  EXPECT_EQ(lines.back(), "time=2025-12-15T02:43:23.045Z level=DEBUG msg=\"moved into slice\" uid=1001 ok=true\n");
}

}  // namespace

namespace {

TEST(Logger, PriorityPrefixForTheJournalOnlyWhenAsked) {
  for (bool on : {false, true}) {
    std::vector<std::string> lines;
    base::Time t;
    t.sec = 1765766603;
    base::Logger log(
        base::Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return t; });
    log.SetPriorityPrefix(on);
    log.Debug("moved into slice", {{"uid", 1001}});
    log.Info("varnholt-lve started");
    log.Warn("report failed", {{"err", "x"}});
    ASSERT_EQ(lines.size(), 3u);
    // The numbers are the syslog priorities for debug, info and warning.
    const char* prefixes[] = {"<7>", "<6>", "<4>"};
    const base::Level levels[] = {base::Level::kDebug, base::Level::kInfo, base::Level::kWarn};
    const char* msgs[] = {"moved into slice", "varnholt-lve started", "report failed"};
    for (size_t i = 0; i < 3; i++) {
      // Formatted without attributes, the body ends right after the message. Less its newline, it
      // is the start of the logged line even where attributes follow, as with " uid=1001".
      std::string body = log.Format(t, levels[i], msgs[i], {});
      // The body is the plain line whatever the prefix.
      std::string want = (on ? std::string(prefixes[i]) : "") + body.substr(0, body.size() - 1);
      EXPECT_EQ(lines[i].substr(0, want.size()), want) << on;
    }
  }
}

TEST(IsJournalStream, MatchesOnlyTheNamedDeviceAndInode) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(::fstat(fileno(f), &st), 0);
  // The expected form is the one systemd uses in JOURNAL_STREAM: device and inode in decimal,
  // joined by a colon. Both must match in full, so a trailing "x" is refused.
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string env;
    bool want;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {"0:" + ino, false},
      {dev + ino, false},
      {"", false},
      {dev + ":" + ino + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::IsJournalStream(fileno(f), c.env.c_str()), c.want) << c.env;
  // A null pointer is what getenv returns for an unset variable.
  EXPECT_FALSE(base::IsJournalStream(fileno(f), nullptr));
  std::fclose(f);
}

}  // namespace
