// The usage history's families in the metrics file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/metrics.h"
#include "daemon_harness.h"
#include "store/history.h"

namespace {

TEST(HistoryMetrics, ExactText) {
  // The numbers all differ, so a value printed under the wrong family fails the comparison.
  // droppedAt is set too, though no family in the expected text carries it.
  const store::HistoryState state{
      .bytes = 1234567, .maxBytes = 4 << 20, .lastWrite = 1714564860, .dropped = 42, .droppedAt = 1714564800};
  // The write_failed sample comes from the second argument, not from the state: true gives 1 here,
  // false gives 0 below. The bound of 4 << 20 prints as 4194304.
  EXPECT_EQ(agent::EncodeHistoryMetrics(state, true),
            R"(# HELP varnholt_lve_history_bytes Size of the usage history, its file and WAL together, bytes.
# TYPE varnholt_lve_history_bytes gauge
varnholt_lve_history_bytes 1234567
# HELP varnholt_lve_history_max_bytes Bound of the usage history's file and WAL together, bytes.
# TYPE varnholt_lve_history_max_bytes gauge
varnholt_lve_history_max_bytes 4194304
# HELP varnholt_lve_history_last_write_timestamp_seconds End of the last window written to the usage history; 0 before the first.
# TYPE varnholt_lve_history_last_write_timestamp_seconds gauge
varnholt_lve_history_last_write_timestamp_seconds 1714564860
# HELP varnholt_lve_history_dropped_rows_total Rows of the usage history dropped to make room at its bound (the oldest of the finest resolution first).
# TYPE varnholt_lve_history_dropped_rows_total counter
varnholt_lve_history_dropped_rows_total 42
# HELP varnholt_lve_history_write_failed 1 while writing the usage history fails.
# TYPE varnholt_lve_history_write_failed gauge
varnholt_lve_history_write_failed 1
)");
  // Before the daemon has opened a history: nothing written, the default
  // bound.
  const std::string none = agent::EncodeHistoryMetrics({}, false);
  // A default state still carries a bound, 256 MiB (256 * 1024 * 1024 = 268435456), so the metric
  // does not read 0 before a history exists.
  EXPECT_NE(none.find("\nvarnholt_lve_history_max_bytes 268435456\n"), std::string::npos) << none;
  EXPECT_NE(none.find("\nvarnholt_lve_history_last_write_timestamp_seconds 0\n"), std::string::npos) << none;
  EXPECT_NE(none.find("\nvarnholt_lve_history_write_failed 0\n"), std::string::npos) << none;
}

// What the daemon's report cycle wrote is in the next tick's metrics.
TEST(HistoryMetrics, TheDaemonShowsItsLastWrite) {
  daemontest::Harness h;
  ASSERT_TRUE(h.controller.ok());
  h.cfg->MetricsFile = h.dir / "lve.prom";
  h.Answer(R"({"enabled":true,"accounts":[{"username":"alice","uid":1001}]})");
  // This tick comes before any report, so the metrics file exists but its last write is still 0.
  // That shows the later value came from the report.
  h.daemon->Tick(h.ctx, samplertest::At(1));
  EXPECT_NE(testutil::ReadFileOrDie(h.cfg->MetricsFile).find("\nvarnholt_lve_history_last_write_timestamp_seconds 0\n"),
            std::string::npos);
  h.daemon->Report(h.ctx, samplertest::At(2));
  h.daemon->Tick(h.ctx, samplertest::At(3));
  // The expected time is read from the history on disk, not from the daemon, so the metric is
  // checked against what was really stored.
  auto history = store::History::Open(store::HistoryPath(h.cfg->LVE.StateDir), false);
  ASSERT_TRUE(history) << history.error().message();
  auto state = (*history)->State();
  ASSERT_TRUE(state);
  // Without this check a report that stored nothing would pass, since 0 would match the metric's
  // value from before the first write.
  ASSERT_GT(state->lastWrite, 0);
  const std::string text = testutil::ReadFileOrDie(h.cfg->MetricsFile);
  EXPECT_NE(text.find("\nvarnholt_lve_history_last_write_timestamp_seconds " + std::to_string(state->lastWrite) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nvarnholt_lve_history_write_failed 0\n"), std::string::npos) << text;
}

}  // namespace
