/*
 * Tests the parsers for cgroup v2 files on captured kernel files and on made-up malformed text.
 * The parsers take file contents as strings, so no live cgroup is needed. They report no errors:
 * what cannot be read is skipped or becomes a default, mostly 0 or an empty map, and the tables
 * fix which default applies where.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cgroup/cgroup.h"
#include "testutil.h"

namespace {

using cgroup::IOStat;
using KV = std::map<std::string, uint64_t>;

std::string slice(const std::string& file) {
  return testutil::ReadFileOrDie(testutil::Fixture("cgroup/tree/user.slice/user-1001.slice/" + file));
}
std::string fixture(const std::string& file) { return testutil::ReadFileOrDie(testutil::Fixture("cgroup/" + file)); }

// 0 stands both for "max", meaning no limit, and for text that is not one plain unsigned number;
// surrounding blanks are allowed, signs are not.
TEST(ParseUint, Table) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {fixture("memory.max.unlimited"), 0},
      {slice("memory.max"), 536870912},
      {" \t42 \n", 42},
      {"18446744073709551615\n", 18446744073709551615u},
      {"18446744073709551616\n", 0},  // beyond 64 bits
      {"-1\n", 0},
      {"+1\n", 0},
      {"12 34\n", 0},
      {"", 0},
      {"max 100000\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup::ParseUint(c.text), c.want) << c.text;
}

TEST(ParseKV, KernelFiles) {
  EXPECT_EQ(cgroup::ParseKV(slice("memory.events")),
            (KV{{"low", 0}, {"high", 0}, {"max", 14}, {"oom", 3}, {"oom_kill", 2}, {"oom_group_kill", 0}}));
  KV stat = cgroup::ParseKV(slice("cpu.stat"));
  EXPECT_EQ(stat["usage_usec"], 8234561u);
  EXPECT_EQ(stat["nr_throttled"], 37u);
  EXPECT_EQ(stat["core_sched.force_idle_usec"], 0u);
  KV root = cgroup::ParseKV(fixture("cpu.stat.root"));
  EXPECT_GT(root["usage_usec"], 0u);
  // Absence is checked with count(), because operator[] would insert the missing key with value 0.
  EXPECT_EQ(root.count("nr_throttled"), 0u);
  KV noKill = cgroup::ParseKV(fixture("memory.events.no-oom-kill"));
  EXPECT_EQ(noKill["max"], 9u);
  EXPECT_EQ(noKill.count("oom_kill"), 0u);
}

TEST(ParseKV, LineRules) {
  // Split at the first single space; tab is not the separator; the value is
  // trimmed; bad values and spaceless lines are skipped; later keys win.
  EXPECT_EQ(cgroup::ParseKV("a 1\nnospace\nb  7 \nc\t3\nd x\ne -1\na 2\nlast 9"),
            (KV{{"a", 2}, {"b", 7}, {"last", 9}}));
  EXPECT_EQ(cgroup::ParseKV(""), KV{});
}

TEST(ParseKV, OverlongLineEndsTheReadKeepingEarlierLines) {
  // The bound lies between 65535 and 65536 bytes without the newline. In the third text "k " and
  // 65534 zeros make 65536, so that line is lost although its value would parse, and "b" after it
  // is not read either.
  EXPECT_EQ(cgroup::ParseKV("a 1\n" + std::string(65535, 'x') + "\nb 2\n"), (KV{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(cgroup::ParseKV("a 1\n" + std::string(65536, 'x') + "\nb 2\n"), (KV{{"a", 1}}));
  EXPECT_EQ(cgroup::ParseKV("a 1\nk " + std::string(65534, '0') + "\nb 2\n"), (KV{{"a", 1}}));
}

TEST(ParseIOStat, SumsEveryDeviceAndIgnoresOtherKeys) {
  EXPECT_EQ(cgroup::ParseIOStat(slice("io.stat")), (IOStat{1459200 + 90112, 314773504 + 8192, 192 + 22, 353 + 2}));
  // A bad field is dropped by itself: wbytes=5 still counts beside the unreadable rbytes=abc.
  EXPECT_EQ(cgroup::ParseIOStat("8:0\n8:16 rbytes=abc wbytes=5 rios wios=x=1 dbytes=9\n\n  \n"), (IOStat{0, 5, 0, 0}));
  // The sum wraps modulo 2^64: 18446744073709551615 + 2 gives 1.
  EXPECT_EQ(cgroup::ParseIOStat("8:0 rbytes=18446744073709551615\n8:16 rbytes=2\n"), (IOStat{1, 0, 0, 0}));
  EXPECT_EQ(cgroup::ParseIOStat(""), IOStat{});
}

// The result is quota / period in whole percent of one CPU, rounded to nearest: 1500 / 100000 is
// 1.5 % and gives 2. No limit, a zero or missing period, and extra fields give 0; exponent forms
// are read as numbers.
TEST(ParseCPUMax, Table) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {fixture("cpu.max.unlimited"), 0},
      {fixture("cpu.max.half"), 50},
      {fixture("cpu.max.low"), 1},  // 1.25 % rounds down
      {slice("cpu.max"), 150},
      {"1500 100000\n", 2},  // 1.5 % rounds up
      {"50000 0\n", 0},
      {"50000\n", 0},
      {"1 2 3\n", 0},
      {"abc 100000\n", 0},
      {"50000 x\n", 0},
      {"2.5e4 1e5\n", 25},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup::ParseCPUMax(c.text), c.want) << c.text;
}

TEST(ParseIOMax, DeviceLineWithoutMaxValues) {
  std::string text = slice("io.max");
  // Keys set to "max" are left out of the map, so a missing key means no limit.
  EXPECT_EQ(cgroup::ParseIOMax(text, "8:16"), (KV{{"wbps", 2097152}, {"wiops", 120}}));
  EXPECT_EQ(cgroup::ParseIOMax(text, "259:0"), (KV{{"rbps", 10000000}, {"wbps", 10000000}}));
  // "8:1" is a prefix of "8:16" and must not pick up that device's limits.
  EXPECT_EQ(cgroup::ParseIOMax(text, "8:1"), KV{});  // exact match only
  EXPECT_EQ(cgroup::ParseIOMax(text, "8:161"), KV{});
  EXPECT_EQ(cgroup::ParseIOMax("8:0 rbps=1\n8:0 rbps=2\n", "8:0"), (KV{{"rbps", 1}}));  // first line wins
  EXPECT_EQ(cgroup::ParseIOMax("8:0 rbps wbps=x riops=-1 wiops=7\n", "8:0"), (KV{{"wiops", 7}}));
  // An empty device name does not match the blank line.
  EXPECT_EQ(cgroup::ParseIOMax("\n8:0 rbps=1\n", ""), KV{});
}

TEST(ParseProcs, NestedScopesAndJunk) {
  std::vector<int64_t> pids;
  cgroup::ParseProcs(slice("session-3.scope/cgroup.procs"), &pids);
  // ParseProcs appends to the vector, so pids of several scopes gather in one list; hence the
  // clear() before the next case.
  cgroup::ParseProcs(slice("varnholt-lve-1001.scope/cgroup.procs"), &pids);
  EXPECT_EQ(pids, (std::vector<int64_t>{7410, 7411, 7412}));
  pids.clear();
  // Fields are split at any of these blanks, and "14x" is dropped whole, not read as 14. The last
  // pid needs no newline.
  cgroup::ParseProcs("12\nabc\n 13\t14x\n15", &pids);
  EXPECT_EQ(pids, (std::vector<int64_t>{12, 13, 15}));
}

TEST(ParsePopulated, OnlyAZeroReadsUnpopulated) {
  EXPECT_TRUE(cgroup::ParsePopulated(slice("cgroup.events")));
  EXPECT_FALSE(cgroup::ParsePopulated(fixture("cgroup.events.unpopulated")));
  // A missing "populated" key reads as populated, as does a value that is no number.
  EXPECT_TRUE(cgroup::ParsePopulated("frozen 0\n"));
  EXPECT_TRUE(cgroup::ParsePopulated("populated x\n"));
}

}  // namespace
