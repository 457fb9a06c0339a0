// Which accounts get series in the metrics file: the decision as a table,
// and the windows it is measured over.
#include "agent/metrics_accounts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using Mode = config::MetricsAccounts::Mode;

TEST(MetricsAccounts, SelectionTable) {
  // Four accounts in username order: CPU microseconds in the span, and
  // whether each hit a limit.
  const std::vector<agent::Activity> four = {{300, false}, {0, true}, {900, false}, {300, false}};
  struct Case {
    const char* name;
    config::MetricsAccounts setting;
    std::vector<agent::Activity> activity;
    std::vector<bool> want;
  } cases[] = {
      {"all keeps every account, idle ones too", {}, four, {true, true, true, true}},
      {"none keeps none, the limited one neither", {Mode::kNone, 0}, four, {false, false, false, false}},
      {"the busiest one and the limited one", {Mode::kBusiest, 1}, four, {false, true, true, false}},
      {"a tie goes to the earlier account", {Mode::kBusiest, 2}, four, {true, true, true, false}},
      {"more than there are busy: the idle stay out", {Mode::kBusiest, 10}, four, {true, true, true, true}},
      {"zero: only the limited", {Mode::kBusiest, 0}, four, {false, true, false, false}},
      {"a busy account that also faulted counts once",
       {Mode::kBusiest, 1},
       {{900, true}, {800, false}, {0, false}},
       {true, false, false}},
      {"idle accounts are never busy", {Mode::kBusiest, 3}, {{0, false}, {0, false}}, {false, false}},
      {"no accounts", {Mode::kBusiest, 3}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::SelectAccounts(c.setting, c.activity), c.want) << c.name;
}

store::StatusFile At(int64_t sec, const std::vector<std::string>& names) {
  store::StatusFile sf;
  sf.Updated = base::Time{sec, 0, 0, 0};
  for (const auto& n : names) sf.Accounts[n] = {};
  return sf;
}

sampler::Totals Used(uint64_t cpuUsec, int64_t oom = 0) { return {.Faults = {.OOM = oom}, .CPUUsec = cpuUsec}; }

// Busy and limited are measured since the start of the previous window: an
// account stays selected for a whole window after its activity, and then
// leaves.
TEST(MetricsAccounts, ActivitySpansTheLastOneToTwoWindows) {
  agent::AccountSelection sel({Mode::kBusiest, 1}, 60);
  const std::vector<std::string> names = {"a", "b", "c"};
  std::map<std::string, sampler::Totals> totals;
  auto select = [&](int64_t sec) { return sel.Select(At(sec, names), totals); };

  EXPECT_EQ(select(0), (std::vector<bool>{false, false, false}));  // nothing used yet
  totals = {{"a", Used(5000)}, {"b", Used(100)}};
  EXPECT_EQ(select(30), (std::vector<bool>{true, false, false}));
  totals = {{"a", Used(5000)}, {"b", Used(100, 1)}};              // b is OOM-killed
  EXPECT_EQ(select(61), (std::vector<bool>{true, true, false}));  // new window at 61: both still in the span
  totals = {{"a", Used(5000)}, {"b", Used(9000, 1)}};             // b busier than a from now on
  EXPECT_EQ(select(100), (std::vector<bool>{false, true, false}));
  // At 121 the span starts at 61: a used nothing since, b's 8,900 count;
  // its OOM kill (before 61) no longer does.
  totals = {{"a", Used(5000)}, {"b", Used(9000, 1)}, {"c", Used(50)}};
  EXPECT_EQ(select(121), (std::vector<bool>{false, true, false}));
  // At 181 the span starts at 121: only c used CPU since.
  totals = {{"a", Used(5000)}, {"b", Used(9000, 1)}, {"c", Used(60)}};
  EXPECT_EQ(select(181), (std::vector<bool>{false, false, true}));
}

TEST(MetricsAccounts, AllAndNoneNeedNoTotals) {
  agent::AccountSelection all({}, 60), none({Mode::kNone, 0}, 60);
  EXPECT_EQ(all.Select(At(1, {"a", "b"}), {}), (std::vector<bool>{true, true}));
  EXPECT_EQ(none.Select(At(1, {"a", "b"}), {{"a", Used(1, 1)}}), (std::vector<bool>{false, false}));
}

}  // namespace
