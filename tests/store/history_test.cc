// The usage history: rollup arithmetic, stitching, retention, the size
// bound, clock steps, the log beside a reader, schema versions and files
// that are not a database.
#include "store/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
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
  int64_t total = 0, firstFive = -1, firstHour = -1;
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
    if (firstFive < 0 && rolledTo(store::Res::kFive) == 300) firstFive = i;
    if (firstHour < 0 && rolledTo(store::Res::kHour) == 3600) firstHour = i;
  }
  // The first 5-minute period closes with window 4 (which ends at 300) and
  // is rolled by the cycles of windows 4 to 6, a slice each; the first
  // hour, once its last 5-minute period is (windows 59 to 61), by three
  // cycles after, the hourly slices taking turns with the 5-minute ones.
  EXPECT_EQ(firstFive, 6);
  EXPECT_GE(firstHour, 64);
  EXPECT_LE(firstHour, 67);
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

// A span that begins inside a period whose finer rows are gone still
// answers for that period, whole, instead of losing its part after `from`.
TEST(History, ASpanBeginningInsideARolledPeriodTakesThatPeriod) {
  testutil::TempDir dir;
  store::Retention keep{
      .windowRows = 20, .windowSeconds = 3600, .fiveSeconds = 2 * 3600, .hourSeconds = 5 * 3600, .maxBytes = 64 << 20};
  auto h = Open(dir / "h.db", keep);
  ASSERT_TRUE(h);
  const int64_t n = 3 * 60;  // three hours of minutes: the first two rolled to hours, the minutes gone
  for (int64_t i = 0; i < n; i++) ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, 0}), {}));
  for (auto [res, from] : {std::pair{store::Res::kHour, kT0 + 1800}, {store::Res::kFive, kT0 + 2 * 3600 + 150}}) {
    auto pts = h->Points("alice", res, from, kT0 + n * 60);
    ASSERT_TRUE(pts);
    ASSERT_FALSE(pts->empty());
    const int64_t len = store::ResSeconds(res);
    EXPECT_EQ(pts->front().t, from - from % len) << store::ResName(res);
    int64_t samples = 0;
    for (const auto& p : *pts) samples += p.stat.Samples;
    EXPECT_EQ(samples, (kT0 + n * 60 - (from - from % len)) / 60 * 12) << store::ResName(res);
  }
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

int64_t OnDisk(const std::string& path) { return FileSize(path) + FileSize(path + "-wal"); }

// A window of `n` accounts named PREFIX0.., each like alice's.
records::Window Crowd(const Win& w, int n, const std::string& prefix = "user") {
  records::Window out = Window(w);
  for (int a = 0; a < n; a++) out.Accounts[prefix + std::to_string(a)] = out.Accounts["alice"];
  return out;
}

// One integer from the file, through a connection of its own (as a
// sqlite3 shell would see it).
int64_t Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

int64_t Samples(store::History& h, const std::string& account, store::Res r, int64_t from, int64_t to) {
  auto pts = h.Points(account, r, from, to);
  EXPECT_TRUE(pts) << pts.error().message();
  int64_t n = 0;
  if (pts)
    for (const auto& p : *pts) n += p.stat.Samples;
  return n;
}

TEST(History, AWriterReopenedInTheMiddleOfARoundGoesOnWhereItLeft) {
  // Rollups merge into what a period holds, so a round must never be
  // rolled twice: a daemon restarted between the slices of a round (the
  // history opened anew at every cycle here) counts every sample once.
  testutil::TempDir dir;
  store::Retention keep;
  keep.sliceAccounts = 1;
  int64_t written = 0;
  for (int64_t i = 0; i < 150; i++) {
    auto h = Open(dir / "h.db", keep);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Write(Crowd({i * 60, 60, 12, 5, 9, 1, 1, 1}, 3), {})) << "window " << i;
    written++;
  }
  auto h = Open(dir / "h.db", keep);
  ASSERT_TRUE(h);
  for (auto r : {store::Res::kFive, store::Res::kHour}) {
    EXPECT_EQ(Samples(*h, "user1", r, kT0, kT0 + written * 60), written * 12) << store::ResName(r);
    auto cov = h->Coverage(r);
    ASSERT_TRUE(cov);
    EXPECT_GE(cov->second, kT0 + (r == store::Res::kFive ? 140 : 120) * 60) << store::ResName(r);
  }
}

TEST(History, AFullHistoryGoesOnRecordingWithinItsBound) {
  // A bound a few hours of 100 accounts fill: every write after the fill
  // succeeds, the file and its log stay within the bound, the newest
  // windows are all there, and what made room was the oldest of the finest
  // resolution (the hours, the coarsest, begin where they began).
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  store::Retention keep;
  keep.maxBytes = 2 << 20;
  keep.walBytes = 1 << 20;
  auto h = Open(path, keep);
  ASSERT_TRUE(h);
  const int64_t n = 10 * 60;  // ten hours of minutes
  int64_t worst = 0, filledAt = -1;
  for (int64_t i = 0; i < n; i++) {
    auto st = h->Write(Crowd({i * 60, 60, 12, 5, 9, 1, 1, 0}, 100), {});
    ASSERT_TRUE(st) << "window " << i << ": " << st.error().message();
    worst = std::max(worst, OnDisk(path));
    auto state = h->State();
    ASSERT_TRUE(state);
    if (filledAt < 0 && state->dropped > 0) filledAt = i;
  }
  ASSERT_GE(filledAt, 0) << "the bound was never reached";
  EXPECT_LT(filledAt, n / 2) << "filled too late to show writes going on";
  EXPECT_LE(worst, keep.maxBytes);
  auto state = h->State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastWrite, kT0 + n * 60);
  EXPECT_EQ(state->maxBytes, keep.maxBytes);
  EXPECT_GT(state->dropped, 0);
  EXPECT_GT(state->droppedAt, kT0 + filledAt * 60);
  // The last hour at the finest resolution, window by window.
  auto last = h->Points("user7", store::Res::kWindow, kT0 + (n - 60) * 60, kT0 + n * 60);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 60u);
  // Every sample of the whole span still counted at the hour.
  EXPECT_EQ(Samples(*h, "user7", store::Res::kHour, kT0, kT0 + n * 60), n * 12);
  auto hours = h->Coverage(store::Res::kHour);
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->first, kT0);
  auto windows = h->Coverage(store::Res::kWindow);
  ASSERT_TRUE(windows);
  EXPECT_GT(windows->first, kT0 + (n - 360) * 60) << "the windows made no room";
}

TEST(History, AccountsWithoutRowsAreDroppedAndComeBackAsNew) {
  // Thirty new names every window: their rows expire, and so do their
  // names and limits; a name that returns is written and read as before.
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  store::Retention keep{.windowRows = 30, .windowSeconds = 1800, .fiveSeconds = 3600, .hourSeconds = 2 * 3600};
  auto h = Open(path, keep);
  ASSERT_TRUE(h);
  const int64_t n = 8 * 60;
  for (int64_t i = 0; i < n; i++) {
    records::Window w = Window({i * 60, 60, 12, 5, 9, 1, 1, 0});
    std::unordered_map<std::string, records::Limits> limits;
    for (int k = 0; k < 30; k++) {
      const std::string name = "u" + std::to_string(i) + "_" + std::to_string(k);
      w.Accounts[name] = w.Accounts["alice"];
      limits[name] = records::Limits{.CPUPercent = 100};
    }
    ASSERT_TRUE(h->Write(w, limits)) << "window " << i;
  }
  // Names written in the last hours are kept; thirty a minute since the
  // start would be 14,400.
  const int64_t names = Query(path, "SELECT count(*) FROM accounts");
  EXPECT_LT(names, 30 * 5 * 60) << "accounts are never dropped";
  EXPECT_GT(names, 30 * 2 * 60);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM accounts WHERE name = 'u0_0'"), 0);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM limits WHERE a NOT IN (SELECT id FROM accounts)"), 0);
  auto old = h->Known("u0_0");
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  ASSERT_TRUE(h->Write(Window({n * 60, 60, 12, 5, 9, 1, 1, 0}, "u0_0"), {{"u0_0", records::Limits{.CPUPercent = 50}}}));
  EXPECT_EQ(Samples(*h, "u0_0", store::Res::kWindow, kT0, kT0 + (n + 1) * 60), 12);
  auto limits = h->Limits("u0_0");
  ASSERT_TRUE(limits);
  ASSERT_EQ(limits->size(), 1u);
  EXPECT_EQ((*limits)[0].limits.CPUPercent, 50);
}

TEST(History, AClockSteppedBackAndForwardAgainKeepsEveryWindow) {
  // Seven hours of windows (cpu 5), then the clock steps back and two
  // hours of windows follow (cpu 77), then it steps forward again to where
  // it would be and one more hour follows (cpu 55). The windows of the
  // last 360 written are all there at their own resolution; every sample
  // and fault is counted once at the rollups, the overlap rolled up too.
  struct Case {
    const char* name;
    int64_t back;
  };
  for (const Case& c :
       {Case{"1 hour", 3600}, Case{"7 hours", 7 * 3600}, Case{"1 day", 86400}, Case{"2 days", 2 * 86400}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto h = Open(dir / "h.db");
    ASSERT_TRUE(h);
    int64_t lo = 0, hi = 0, written = 0;
    auto write = [&](int64_t at, double cpu) {
      ASSERT_TRUE(h->Write(Window({at, 60, 12, cpu, cpu, 1, 1, 1}), {}));
      lo = std::min(lo, at), hi = std::max(hi, at + 60), written++;
    };
    const int64_t stepAt = 7 * 3600;
    for (int64_t i = 0; i < 7 * 60; i++) write(i * 60, 5);
    for (int64_t i = 0; i < 2 * 60; i++) write(stepAt - c.back + i * 60, 77);
    for (int64_t i = 0; i < 60; i++) write(stepAt + 2 * 3600 + i * 60, 55);
    auto windows = h->Points("alice", store::Res::kWindow, kT0 + lo, kT0 + hi + 1);
    ASSERT_TRUE(windows);
    std::map<int, int> byCPU;
    for (const auto& p : *windows) byCPU[static_cast<int>(p.stat.Avg.CPU)]++;
    EXPECT_EQ(byCPU[77], 120);
    EXPECT_EQ(byCPU[55], 60);
    EXPECT_EQ(byCPU[5], 360 - 180);
    for (auto r : {store::Res::kFive, store::Res::kHour}) {
      EXPECT_EQ(Samples(*h, "alice", r, kT0 + lo, kT0 + hi + 1), written * 12) << store::ResName(r);
      int64_t faults = 0;
      auto st = h->Faults(r, kT0 + lo, kT0 + hi + 1, [&](const store::FaultPoint& f) { faults += f.faults.Mem; });
      ASSERT_TRUE(st);
      EXPECT_EQ(faults, written) << store::ResName(r);
    }
  }
}

TEST(History, TheLogIsTruncatedOnceAReaderLetsGoOfItsSnapshot) {
  // A reader (an operator's sqlite3 shell) holds a snapshot while the
  // daemon writes: the log grows past its share, and as soon as the reader
  // is done the next cycle copies it back and cuts it, within the bound.
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  store::Retention keep;
  keep.maxBytes = 4 << 20;
  keep.walBytes = 256 << 10;
  auto h = Open(path, keep);
  ASSERT_TRUE(h);
  int64_t i = 0;
  auto cycle = [&] { ASSERT_TRUE(h->Write(Crowd({i * 60, 60, 12, 5, 9, 1, 1, 0}, 300), {})) << "window " << i++; };
  for (int k = 0; k < 10; k++) cycle();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM periods;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int k = 0; k < 40; k++) cycle();
  EXPECT_GT(FileSize(path + "-wal"), keep.walBytes / 2) << "the reader held nothing back";
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  cycle();
  EXPECT_LE(FileSize(path + "-wal"), keep.walBytes / 2);
  for (int k = 0; k < 20; k++) {
    cycle();
    EXPECT_LE(OnDisk(path), keep.maxBytes);
  }
  sqlite3_close(reader);
}

TEST(History, SumsSaturateInsteadOfOverflowing) {
  store::Point a, b;
  a.stat.Faults.Mem = INT64_MAX - 1, b.stat.Faults.Mem = 5;
  a.stat.Samples = INT64_MAX, b.stat.Samples = 1;
  store::Merge(a, b);
  EXPECT_EQ(a.stat.Faults.Mem, INT64_MAX);
  EXPECT_EQ(a.stat.Samples, INT64_MAX);
  EXPECT_EQ(store::SaturatingAdd(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(store::SaturatingAdd(-3, 5), 2);
  // Stored counts past int64 (a crafted blob) read as its top.
  std::string top = std::string(9, '\xff') + '\x01', blob;
  for (int i = 0; i < 7; i++) blob += top;
  records::Faults f;
  ASSERT_TRUE(store::DecodeFaults(blob, &f));
  EXPECT_EQ(f.Mem, INT64_MAX);
  EXPECT_EQ(f.IOPS, INT64_MAX);
  // The same through a rollup of stored counts.
  testutil::TempDir dir;
  auto h = Open(dir / "h.db");
  ASSERT_TRUE(h);
  for (int64_t i = 0; i < 6; i++) ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, INT64_MAX - 1}), {}));
  auto five = h->Points("alice", store::Res::kFive, kT0, kT0 + 300);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 1u);
  EXPECT_EQ((*five)[0].dur, 300);
  EXPECT_EQ((*five)[0].stat.Faults.Mem, INT64_MAX);
}

TEST(History, AHugeAccountIDInTheFileIsRolledUpLikeAnyOther) {
  // An account row planted with id 4,000,000,000: new accounts are
  // numbered after it, and rollups (one slice per account, or all at once)
  // must not size anything by an id.
  for (int64_t slice : {1, 500}) {
    SCOPED_TRACE(slice);
    testutil::TempDir dir;
    const std::string path = dir / "h.db";
    { ASSERT_TRUE(Open(path)); }
    Exec(path, "INSERT INTO accounts(id, name, last) VALUES(4000000000, 'ghost', 0)");
    store::Retention keep;
    keep.sliceAccounts = slice;
    auto h = Open(path, keep);
    ASSERT_TRUE(h);
    for (int64_t i = 0; i < 65; i++) {
      records::Window w = Window({i * 60, 60, 12, 5, 9, 1, 1, 0});
      w.Accounts["bob"] = w.Accounts["alice"];
      ASSERT_TRUE(h->Write(w, {})) << "window " << i;
    }
    EXPECT_GT(Query(path, "SELECT id FROM accounts WHERE name = 'alice'"), 4000000000);
    EXPECT_EQ(Samples(*h, "alice", store::Res::kHour, kT0, kT0 + 3600), 60 * 12);
    EXPECT_EQ(Samples(*h, "bob", store::Res::kFive, kT0, kT0 + 3600), 60 * 12);
  }
}

TEST(History, AFileOfTheFirstSchemaIsBroughtUpToDateInPlace) {
  // The layout before the writer kept its order: user_version 0, no
  // writer's tables, accounts without a last time. Ten windows, the first
  // five-minute period rolled up.
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  std::string sql = R"(PRAGMA journal_mode=WAL;
CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE limits(a INTEGER, t INTEGER, cpu INTEGER, mem_mb INTEGER, tasks INTEGER,
  io_mbps INTEGER, iops INTEGER, ep INTEGER, PRIMARY KEY(a, t)) WITHOUT ROWID;
CREATE TABLE periods(res INTEGER, t INTEGER, dur INTEGER, PRIMARY KEY(res, t)) WITHOUT ROWID;
)";
  for (const char* t : {"windows", "five", "hour"})
    sql += std::string("CREATE TABLE ") + t + "(t INTEGER, a INTEGER, u BLOB NOT NULL, f BLOB, PRIMARY KEY(t, a))" +
           " WITHOUT ROWID; CREATE INDEX " + t + "_f ON " + t + "(t, a, f) WHERE f IS NOT NULL;";
  sql += "INSERT INTO accounts VALUES(1, 'alice');";
  records::Stat s;
  s.Samples = 12, s.Avg.CPU = 5, s.Max.CPU = 9;
  auto hex = [](const std::string& b) {
    std::string out = "x'";
    for (unsigned char c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out + "'";
  };
  for (int64_t i = 0; i < 10; i++) {
    const std::string t = std::to_string(kT0 + i * 60);
    sql += "INSERT INTO windows VALUES(" + t + ", 1, " + hex(store::EncodeUsage(s)) + ", NULL);";
    sql += "INSERT INTO periods VALUES(0, " + t + ", 60);";
  }
  records::Stat five = s;
  five.Samples = 60;
  sql += "INSERT INTO five VALUES(" + std::to_string(kT0) + ", 1, " + hex(store::EncodeUsage(five)) + ", NULL);";
  sql += "INSERT INTO periods VALUES(1, " + std::to_string(kT0) + ", 300);";
  Exec(path, sql);
  // Today's readers read it as it is.
  {
    auto reader = store::History::Open(path, false);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(Samples(**reader, "alice", store::Res::kFive, kT0, kT0 + 600), 120);
    auto state = (*reader)->State();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastWrite, kT0 + 600);
  }
  auto h = Open(path);
  ASSERT_TRUE(h);
  EXPECT_EQ(Query(path, "PRAGMA user_version"), store::kHistorySchema);
  for (int64_t i = 10; i < 65; i++) ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, 0}), {}));
  EXPECT_EQ(Samples(*h, "alice", store::Res::kFive, kT0, kT0 + 65 * 60), 65 * 12);
  EXPECT_EQ(Samples(*h, "alice", store::Res::kHour, kT0, kT0 + 65 * 60), 65 * 12);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM accounts WHERE last IS NULL"), 0);
  // A run of an older writer again (a downgraded node): the windows it adds
  // are taken into the order when this writer comes back, and rolled up.
  h.reset();
  std::string older;
  for (int64_t i = 65; i < 70; i++) {
    const std::string t = std::to_string(kT0 + i * 60);
    older += "INSERT INTO windows VALUES(" + t + ", 1, " + hex(store::EncodeUsage(s)) + ", NULL);";
    older += "INSERT INTO periods VALUES(0, " + t + ", 60);";
  }
  Exec(path, older);
  h = Open(path);
  ASSERT_TRUE(h);
  for (int64_t i = 70; i < 76; i++) ASSERT_TRUE(h->Write(Window({i * 60, 60, 12, 5, 9, 1, 1, 0}), {}));
  EXPECT_EQ(Samples(*h, "alice", store::Res::kFive, kT0, kT0 + 76 * 60), 76 * 12);
  auto rolled = h->Coverage(store::Res::kFive);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->second, kT0 + 75 * 60);
  // A new file is of the current schema from the start; one of a newer
  // schema is not the writer's to touch.
  testutil::TempDir other;
  { ASSERT_TRUE(Open(other / "h.db")); }
  EXPECT_EQ(Query(other / "h.db", "PRAGMA user_version"), store::kHistorySchema);
  Exec(other / "h.db", "PRAGMA user_version=" + std::to_string(store::kHistorySchema + 1));
  auto newer = store::History::Open(other / "h.db", true);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer than this agent's"), std::string::npos) << newer.error().message();
}

TEST(History, AWriteThatFailsLeavesNothingAndTheNextOneGoesOn) {
  // A cycle that fails (here: a reader holding the write lock) leaves no
  // rows, no count and no half round behind; the next cycle writes as if
  // it had not been tried.
  testutil::TempDir dir;
  const std::string path = dir / "h.db";
  store::Retention keep;
  keep.sliceAccounts = 1;
  auto h = Open(path, keep);
  ASSERT_TRUE(h);
  for (int64_t i = 0; i < 5; i++) ASSERT_TRUE(h->Write(Crowd({i * 60, 60, 12, 5, 9, 1, 1, 0}, 3), {}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(h->Write(Crowd({5 * 60, 60, 12, 5, 9, 1, 1, 0}, 3), {}));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (int64_t i = 5; i < 11; i++) ASSERT_TRUE(h->Write(Crowd({i * 60, 60, 12, 5, 9, 1, 1, 0}, 3), {}));
  EXPECT_EQ(Samples(*h, "user1", store::Res::kFive, kT0, kT0 + 11 * 60), 11 * 12);
  EXPECT_EQ(Query(path, "SELECT v FROM meta WHERE k = 'seq'"), 11);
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
