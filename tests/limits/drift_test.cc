/*
 * Pins down what limits::Drift returns when a slice's live cgroup values are compared with its
 * configured limits: an empty string for no difference, otherwise text for the first difference
 * found. Live builds the cgroup side with every limit file marked readable, and L builds the
 * configured side. The table covers values, units and order, while the later tests cover the two
 * cases in which a differing value must not be reported: an idle slice and an absent limit file.
 */
#include "limits/drift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "make_limits.h"

namespace {

using IO = std::optional<std::map<std::string, uint64_t>>;

// A live slice whose limit files are all readable.
cgroup::Counters Live(int64_t cpu, uint64_t mem, uint64_t pids) {
  // A zero here stands for no limit, which is why a live 0 against a configured 50 is drift, while
  // 0 against 0 is not.
  cgroup::Counters c;
  c.Exists = true;
  c.CPUQuotaPct = cpu;
  c.MemoryMax = mem;
  c.PidsMax = pids;
  // Without these flags the values above would be skipped as unread, and the cases expecting a
  // difference would get an empty string.
  c.HasCPUMax = c.HasMemoryMax = c.HasPidsMax = true;
  return c;
}

TEST(Drift, Table) {
  // An absent map means io is not compared at all; an empty one means no io limit is live, so a
  // configured 10 differs from it.
  const IO none;
  const IO empty = std::map<std::string, uint64_t>{};
  const IO bw10 = std::map<std::string, uint64_t>{{"rbps", 10000000}, {"wbps", 10000000}};
  cgroup::Counters missing;  // Exists false, everything zero

  // Memory is configured in MiB but compared in bytes: 512 becomes 512 * 1048576 = 536870912, and
  // -1 wraps as unsigned to 2^64 - 1048576. Io uses decimal megabytes, so 10 matches 10000000.
  struct Case {
    const char* name;
    IO io;
    records::Limits l;
    std::string dev;
    cgroup::Counters c;
    std::string want;
  } cases[] = {
      {"missing slice", bw10, L(50, 512, 10, 99, 99), "254:0", missing, ""},
      {"nothing limited", none, L(0, 0, 0), "", Live(0, 0, 0), ""},
      {"cpu unlimited live", none, L(50, 0, 0), "", Live(0, 0, 0), "cpu 0% != 50%"},
      {"cpu equal", none, L(150, 0, 0), "", Live(150, 0, 0), ""},
      {"memory equal", none, L(0, 512, 0), "", Live(0, 536870912, 0), ""},
      {"memory unlimited live", none, L(0, 512, 0), "", Live(0, 0, 0), "memory.max 0 != 536870912"},
      {"cpu reported before memory", none, L(50, 512, 0), "", Live(0, 0, 0), "cpu 0% != 50%"},
      {"pids", none, L(0, 0, 100), "", Live(0, 0, 40), "pids.max 40 != 100"},
      {"memory before pids", none, L(0, 1, 100), "", Live(0, 0, 40), "memory.max 0 != 1048576"},
      {"negative cpu", none, L(-5, 0, 0), "", Live(0, 0, 0), "cpu 0% != -5%"},
      {"negative memory", none, L(0, -1, 0), "", Live(0, 0, 0), "memory.max 0 != 18446744073708503040"},
      {"negative tasks", none, L(0, 0, -2), "", Live(0, 0, 0), "pids.max 0 != -2"},
      {"io equal", bw10, L(0, 0, 0, 10, 0), "254:0", Live(0, 0, 0), ""},
      {"io empty map", empty, L(0, 0, 0, 10, 0), "254:0", Live(0, 0, 0), "io.max differs"},
      {"io iops differ", bw10, L(0, 0, 0, 10, 5), "254:0", Live(0, 0, 0), "io.max differs"},
      {"io limit left over", bw10, L(0, 0, 0, 0, 0), "254:0", Live(0, 0, 0), "io.max differs"},
      {"io without device", empty, L(0, 0, 0, 10, 0), "", Live(0, 0, 0), ""},
      {"io map absent", none, L(0, 0, 0, 10, 0), "254:0", Live(0, 0, 0), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limits::Drift(c.io, c.l, c.dev, c.c), c.want) << c.name;
  }
}

// An idle slice (no process) shows no limit files or kernel defaults until
// a process arrives, and set-property cannot change that: judging it would
// re-apply on every pass forever.
TEST(Drift, IdleSliceIsNotJudged) {
  const IO empty = std::map<std::string, uint64_t>{};
  cgroup::Counters defaults = Live(0, 0, 0);  // kernel shows "max" everywhere
  // Only the last argument differs between these two calls, so it alone decides whether the slice
  // is judged.
  EXPECT_EQ(limits::Drift(empty, L(50, 512, 100, 10, 10), "254:0", defaults, false), "");
  EXPECT_EQ(limits::Drift(empty, L(50, 512, 100, 10, 10), "254:0", defaults, true), "cpu 0% != 50%");
}

TEST(Drift, AbsentLimitFileIsNoDifference) {
  struct Case {
    const char* name;
    bool cpu, mem, pids;
    std::string want;
  } cases[] = {
      {"no limit files", false, false, false, ""},
      {"only cpu.max missing", false, true, true, "memory.max 0 != 536870912"},
      {"only memory.max missing", true, false, true, "cpu 0% != 50%"},
      {"cpu and memory missing", false, false, true, "pids.max 0 != 100"},
  };
  for (const auto& c : cases) {
    // The values stay at 0, so each would differ if its flag were set; clearing cpu's flag lets
    // the memory difference surface instead.
    cgroup::Counters live = Live(0, 0, 0);
    live.HasCPUMax = c.cpu;
    live.HasMemoryMax = c.mem;
    live.HasPidsMax = c.pids;
    EXPECT_EQ(limits::Drift(std::nullopt, L(50, 512, 100), "", live), c.want) << c.name;
  }
}

}  // namespace
