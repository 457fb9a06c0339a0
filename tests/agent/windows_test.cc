// The report side's windows: what goes to the history as each one closes.
#include "agent/windows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/log.h"
#include "cgroup/cgroup.h"
#include "sampler/sampler.h"
#include "store/paths.h"
#include "testutil.h"

namespace {

base::Time At(int64_t sec, int32_t nsec = 0) {
  return base::Time{sec, nsec, 0, 1'000'000'000 + sec * 1'000'000'000 + nsec};
}

// The first cycle after a start closes a window of no time: it must not
// take the second its successor starts in, or the history would hold that
// window a second later than the controller did.
TEST(Windows, AWindowOfNoTimeLeavesTheHistoryAlone) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "cgroup");
  std::filesystem::create_directories(dir / "proc");
  std::filesystem::create_directories(dir / "state");
  const int64_t t = 1'800'000'000;
  sampler::Sampler s(cgroup::Reader{dir / "cgroup"}, dir / "proc", At(t, 100'000'000));
  base::Logger log = base::NopLogger();
  agent::Windows w(dir / "state", log, &s);
  w.Restore();
  w.Close(At(t, 200'000'000), {});  // [t, t): the start's own cycle
  w.Close(At(t + 5), {});           // [t, t+5)
  EXPECT_EQ(w.Pending(), 2u);       // the controller gets both
  // One window in the history, where the controller has it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store::HistoryPath(dir / "state").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT t, dur FROM periods WHERE res = 0 ORDER BY t", -1, &q, nullptr), SQLITE_OK);
  std::vector<std::pair<int64_t, int64_t>> periods;
  while (sqlite3_step(q) == SQLITE_ROW) periods.emplace_back(sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_EQ(periods, (std::vector<std::pair<int64_t, int64_t>>{{t, 5}}));
}

}  // namespace
