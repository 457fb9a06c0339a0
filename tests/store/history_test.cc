// The usage history: rollup arithmetic, stitching, retention, the size
// bound and files that are not a database.
#include "store/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

// Whole hours since the epoch, so that every period boundary falls on them.
constexpr int64_t kT0 = 1'797'897'600;  // 2026-12-23T00:00:00Z
constexpr double kMiB = 1 << 20;

struct Win {
  int64_t at, dur, samples;
  double cpuAvg, cpuMax;
  double memAvgMiB, memMaxMiB;
  int64_t memFaults;
};

records::Window Window(const Win& w, const std::string& account = "alice") {
  records::Window out;
  out.Start = base::Time{kT0 + w.at, 0, 0, 0};
  out.End = base::Time{kT0 + w.at + w.dur, 0, 0, 0};
  records::Stat& s = out.Accounts[account];
  s.Samples = w.samples;
  s.Avg.CPU = w.cpuAvg;
  s.Max.CPU = w.cpuMax;
  s.Avg.Mem = static_cast<uint64_t>(w.memAvgMiB * kMiB);
  s.Max.Mem = static_cast<uint64_t>(w.memMaxMiB * kMiB);
  s.Faults.Mem = w.memFaults;
  return out;
}

std::unique_ptr<store::History> Open(const std::string& path, const store::Retention& keep = {}) {
  auto h = store::History::Open(path, true, keep);
  EXPECT_TRUE(h) << h.error().message();
  return h ? std::move(*h) : nullptr;
}

struct Expect {
  int64_t at, dur, samples;
  double cpuAvg, cpuMax, memAvgMiB;
  int64_t memFaults;
};

TEST(History, RollupsWeighByTheSamplesKeepMaximaAndSumFaults) {
  struct Case {
    const char* name;
    std::vector<Win> windows;
    store::Res res;
    int64_t from, to;
    std::vector<Expect> want;
  };
  const std::vector<Case> cases = {
      {"two windows of one 5-minute period, then one that closes it",
       {{0, 60, 12, 10, 30, 100, 120, 1}, {60, 60, 4, 50, 90, 200, 250, 2}, {300, 60, 12, 0, 0, 0, 0, 0}},
       store::Res::kFive,
       0,
       300,
       {{0, 300, 16, 20, 90, 125, 3}}},
      {"a window that straddles a boundary counts in the period it starts in",
       {{270, 60, 6, 40, 40, 64, 64, 0}, {330, 60, 6, 0, 0, 0, 0, 0}, {600, 60, 1, 0, 0, 0, 0, 0}},
       store::Res::kFive,
       0,
       600,
       {{0, 300, 6, 40, 40, 64, 0}, {300, 300, 6, 0, 0, 0, 0}}},
      {"an hour from 5-minute periods of unequal samples is the mean over every sample",
       {{0, 60, 2, 90, 95, 10, 10, 0},
        {300, 60, 6, 10, 20, 50, 60, 4},
        {3600, 60, 1, 0, 0, 0, 0, 0},
        {3700, 60, 1, 0, 0, 0, 0, 0}},
       store::Res::kHour,
       0,
       3600,
       {{0, 3600, 8, 30, 95, 40, 4}}},
      {"across an hour boundary each hour keeps its own figures; the open hour comes from finer rows",
       {{3540, 60, 10, 10, 10, 0, 0, 5}, {3600, 60, 10, 30, 30, 0, 0, 7}},
       store::Res::kHour,
       0,
       7200,
       {{0, 3600, 10, 10, 10, 0, 5}, {3600, 60, 10, 30, 30, 0, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto h = Open(dir / "h.db");
    ASSERT_TRUE(h);
    for (const auto& w : c.windows) ASSERT_TRUE(h->Write(Window(w), {}));
    auto got = h->Points("alice", c.res, kT0 + c.from, kT0 + c.to);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < got->size(); i++) {
      const store::Point& p = (*got)[i];
      const Expect& e = c.want[i];
      EXPECT_EQ(p.t, kT0 + e.at) << i;
      EXPECT_EQ(p.dur, e.dur) << i;
      EXPECT_EQ(p.stat.Samples, e.samples) << i;
      EXPECT_DOUBLE_EQ(p.stat.Avg.CPU, e.cpuAvg) << i;
      EXPECT_DOUBLE_EQ(p.stat.Max.CPU, e.cpuMax) << i;
      EXPECT_NEAR(static_cast<double>(p.stat.Avg.Mem) / kMiB, e.memAvgMiB, 1.0 / 1024) << i;
      EXPECT_EQ(p.stat.Faults.Mem, e.memFaults) << i;
    }
  }
}

TEST(History, FaultSumsOverASpanAreTheSameAtEveryResolution) {
  testutil::TempDir dir;
  auto h = Open(dir / "h.db");
  ASSERT_TRUE(h);
  int64_t total = 0;
  for (int64_t i = 0; i < 150; i++) {  // 2.5 hours of minutes, a fault every 7th
    int64_t f = i % 7 == 0 ? 1 + i % 3 : 0;
    total += f;
    ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, f}), {}));
  }
  for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour}) {
    int64_t sum = 0;
    auto st = h->Faults(r, kT0, kT0 + 150 * 60, [&](const store::FaultPoint& f) { sum += f.faults.Mem; });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(sum, total) << store::ResName(r);
  }
}

// A history whose rollups take a slice of one account per cycle.
std::unique_ptr<store::History> OpenSlicedByOne(const testutil::TempDir& dir) {
  store::Retention keep;
  keep.sliceAccounts = 1;
  return Open(dir / "h.db", keep);
}

TEST(History, ARollupSpreadOverCyclesCountsEveryRowOnce) {
  // A slice of one account: with three accounts a 5-minute rollup takes two
  // cycles and an hourly one three. In between, the rows already rolled
  // must stay out of every answer, and nothing may be missed.
  testutil::TempDir dir;
  auto h = OpenSlicedByOne(dir);
  ASSERT_TRUE(h);
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  auto rolledTo = [&](store::Res r) {
    auto cov = h->Coverage(r);
    EXPECT_TRUE(cov);
    if (!cov) return int64_t{-1};
    return cov->second == 0 ? 0 : cov->second - kT0;  // {0, 0}: nothing rolled yet
  };
  int64_t total = 0;
  for (int64_t i = 0; i < 130; i++) {
    records::Window w = Window({i * 60, 60, 12, 5, 9, 1, 1, 0});
    for (size_t k = 0; k < names.size(); k++) {
      records::Stat& s = w.Accounts[names[k]];
      s = w.Accounts["alice"];
      s.Faults.Mem = (i + static_cast<int64_t>(k)) % 4;
      total += s.Faults.Mem;
    }
    ASSERT_TRUE(h->Write(w, {}));
    for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour}) {
      int64_t sum = 0;
      auto st = h->Faults(r, kT0, kT0 + (i + 1) * 60, [&](const store::FaultPoint& f) { sum += f.faults.Mem; });
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(sum, total) << store::ResName(r) << " after window " << i;
    }
    // The first 5-minute period closes with window 4 (which ends at 300)
    // and is rolled by the cycles of windows 4 and 5; the first hour, once
    // its last 5-minute period is (windows 59 and 60), by those of windows
    // 60 to 62.
    if (i == 4 || i == 5) {
      EXPECT_EQ(rolledTo(store::Res::kFive), i == 4 ? 0 : 300) << "after window " << i;
    }
    if (i == 61 || i == 62) {
      EXPECT_EQ(rolledTo(store::Res::kHour), i == 61 ? 0 : 3600) << "after window " << i;
    }
  }
  auto hours = h->Points("bob", store::Res::kHour, kT0, kT0 + 7200);
  ASSERT_TRUE(hours);
  ASSERT_FALSE(hours->empty());
  EXPECT_EQ((*hours)[0].dur, 3600);
  EXPECT_EQ((*hours)[0].stat.Samples, 60 * 12);
}

TEST(History, WindowsWithoutAccountsRollUp) {
  // A node with no active account still closes windows: periods without
  // rows, rolled like any other.
  testutil::TempDir dir;
  auto h = OpenSlicedByOne(dir);
  ASSERT_TRUE(h);
  for (int64_t i = 0; i < 61; i++) {
    records::Window w = Window({i * 60, 60, 12, 5, 9, 1, 1, 0});
    w.Accounts.clear();
    ASSERT_TRUE(h->Write(w, {})) << "window " << i;
  }
  auto five = h->Coverage(store::Res::kFive);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->second, kT0 + 3600);
}

TEST(History, RetentionDropsOnlyWhatIsRolledUpAndPastItsTime) {
  testutil::TempDir dir;
  store::Retention keep{
      .windowRows = 20, .windowSeconds = 3600, .fiveSeconds = 2 * 3600, .hourSeconds = 5 * 3600, .maxBytes = 64 << 20};
  auto h = Open(dir / "h.db", keep);
  ASSERT_TRUE(h);
  const int64_t n = 10 * 60;  // ten hours of minutes
  for (int64_t i = 0; i < n; i++) ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, 0}), {}));
  const int64_t end = kT0 + n * 60;
  struct Want {
    store::Res res;
    int64_t oldest;
  };
  for (const Want& w : {Want{store::Res::kWindow, end - 20 * 60}, Want{store::Res::kFive, end - 2 * 3600},
                        Want{store::Res::kHour, end - 5 * 3600}}) {
    auto cov = h->Coverage(w.res);
    ASSERT_TRUE(cov);
    EXPECT_EQ(cov->first, w.oldest) << store::ResName(w.res);
  }
  // The whole span still answers at the hour with every sample.
  auto all = h->Points("alice", store::Res::kHour, end - 5 * 3600, end);
  ASSERT_TRUE(all);
  int64_t samples = 0;
  for (const auto& p : *all) samples += p.stat.Samples;
  EXPECT_EQ(samples, 5 * 60 * 12);
}

TEST(History, AFullFileFailsTheWriteAndStaysReadable) {
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  store::Retention keep;
  keep.maxBytes = 256 << 10;
  auto h = Open(path, keep);
  ASSERT_TRUE(h);
  base::Status st;
  int64_t i = 0;
  for (; i < 1000 && st; i++) {
    records::Window w = Window({i * 60, 60, 12, 5, 9, 1, 1, 0});
    for (int a = 0; a < 50; a++) w.Accounts["user" + std::to_string(a)] = w.Accounts["alice"];
    st = h->Write(w, {});
  }
  ASSERT_FALSE(st) << "never full";
  EXPECT_NE(st.error().message().find("full"), std::string::npos) << st.error().message();
  EXPECT_LE(std::filesystem::file_size(path), 256u << 10);
  auto pts = h->Points("alice", store::Res::kWindow, kT0, kT0 + i * 60);
  ASSERT_TRUE(pts) << pts.error().message();
  EXPECT_EQ(static_cast<int64_t>(pts->size()), i - 1);  // the failed cycle left nothing
}

TEST(History, FileModeIs0600AndAMissingFileIsNotCreatedByAReader) {
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  auto missing = store::History::Open(path, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto h = Open(path);
  ASSERT_TRUE(h);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(History, AFileThatIsNotADatabaseFailsAReaderAndIsSetAsideByTheWriter) {
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  const std::string junk(8192, 'x');
  testutil::WriteFile(path, junk);
  auto reader = store::History::Open(path, false);
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().message().find("not a database"), std::string::npos) << reader.error().message();
  bool setAside = false;
  auto writer = store::History::Open(path, true, {}, &setAside);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_TRUE(setAside);
  EXPECT_EQ(testutil::ReadFileOrDie(path + ".broken"), junk);
  ASSERT_TRUE((*writer)->Write(Window({0, 60, 1, 1, 1, 1, 1, 0}), {}));
}

TEST(History, LimitsAreStoredWhenTheyChange) {
  testutil::TempDir dir;
  auto h = Open(dir / "h.db");
  ASSERT_TRUE(h);
  records::Limits a{.CPUPercent = 100, .MemoryMB = 512}, b{.CPUPercent = 200, .MemoryMB = 512};
  for (auto [i, l] : std::vector<std::pair<int64_t, records::Limits>>{{0, a}, {1, a}, {2, b}, {3, b}})
    ASSERT_TRUE(h->Write(Window({i * 60, 60, 1, 0, 0, 0, 0, 0}), {{"alice", l}}));
  auto got = h->Limits("alice");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].t, kT0);
  EXPECT_EQ((*got)[0].limits, a);
  EXPECT_EQ((*got)[1].t, kT0 + 120);
  EXPECT_EQ((*got)[1].limits, b);
}

}  // namespace
