// The history's rollups, retention and room, inside the writer's
// transaction.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/history_impl.h"

namespace store {

namespace {

Res Finer(Res r) { return r == Res::kHour ? Res::kFive : Res::kWindow; }

int64_t Floor(int64_t t, int64_t size) { return t >= 0 ? t / size * size : (t - size + 1) / size * size; }

std::string N(int64_t v) { return std::to_string(v); }

// The integers of a query's first column.
base::Result<std::vector<int64_t>> Ints(Db& db, const std::string& sql) {
  auto q = db.Prepare(sql);
  if (!q) return std::unexpected(q.error());
  std::vector<int64_t> out;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(q->Int(0));
  }
}

}  // namespace

base::Result<int64_t> History::Impl::NewestEnd(Res r) {
  auto q = db->Prepare("SELECT t + dur FROM periods WHERE res = ?1 ORDER BY t DESC LIMIT 1");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(r));
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

base::Status History::Impl::LoadRounds() {
  for (auto& r : rounds) r = Round{};
  auto q = db->Prepare("SELECT res, last, lo, per, slice, slices FROM rounds");
  if (!q) return std::unexpected(q.error());
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t res = q->Int(0);
    if (res <= 0 || res >= kResCount) continue;
    rounds[res] = Round{.open = true,
                        .last = q->Int(1),
                        .lo = q->Int(2),
                        .per = std::max<int64_t>(q->Int(3), 1),
                        .slice = q->Int(4),
                        .slices = q->Int(5)};
  }
  roundsLoaded = true;
  return base::Ok();
}

base::Status History::Impl::SaveRound(Res to) {
  const Round& r = rounds[static_cast<size_t>(to)];
  const std::string res = N(static_cast<int64_t>(to));
  if (!r.open) return db->Exec("DELETE FROM rounds WHERE res = " + res);
  return db->Exec("INSERT OR REPLACE INTO rounds VALUES(" + res + ", " + N(r.last) + ", " + N(r.lo) + ", " + N(r.per) +
                  ", " + N(r.slice) + ", " + N(r.slices) + ")");
}

int64_t History::Impl::Slices(Res to, int64_t window, int64_t accounts) const {
  constexpr int64_t kMaxSlices = 8;
  // At most one slice a cycle of the period's cycles but its last, so that
  // a round ends before the next period closes...
  int64_t n = window > 0 ? ResSeconds(to) / window - 1 : 1;
  n = std::clamp<int64_t>(n, 1, kMaxSlices);
  // ...and none for a small node, whose rollup is cheap (or one of no
  // accounts at all: its windows are periods without rows).
  const int64_t per = std::max<int64_t>(keep.sliceAccounts, 1);
  return std::clamp<int64_t>((accounts + per - 1) / per, 1, n);
}

// Takes the closed finer periods into a new round: those waiting whose
// period of `to` began before the one `end` falls in. The 5-minute round
// leaves the hours of an hourly round in progress alone, and the hourly
// one the hours whose windows are not all rolled up yet: a round reads
// only rows that stay as they are until it ends.
base::Status History::Impl::startRound(Res to, int64_t end, int64_t window, bool* started) {
  *started = false;
  const Res from = Finer(to);
  const int64_t last = Floor(end, ResSeconds(to));
  const std::string busy = to == Res::kFive ? "SELECT t FROM written WHERE res = 1 AND pending = 2"
                                            : "SELECT t FROM written WHERE res = 0 AND pending != 0";
  auto taken = Ints(*db, busy);
  if (!taken) return std::unexpected(taken.error());
  std::set<int64_t> hours;
  for (int64_t t : *taken) hours.insert(Floor(t, 3600));
  auto waiting = Ints(*db, "SELECT t FROM written WHERE res = " + N(static_cast<int64_t>(from)) +
                               " AND pending = 1 AND t < " + N(last));
  if (!waiting) return std::unexpected(waiting.error());
  int64_t n = 0;
  for (int64_t t : *waiting) {
    if (hours.contains(Floor(t, 3600))) continue;
    if (auto s = db->Exec("UPDATE written SET pending = 2 WHERE res = " + N(static_cast<int64_t>(from)) +
                          " AND t = " + N(t));
        !s)
      return s;
    n++;
  }
  if (n == 0) return base::Ok();
  auto accounts = Int("SELECT count(*) FROM accounts");
  if (!accounts) return std::unexpected(accounts.error());
  const int64_t slices = Slices(to, window, *accounts);
  rounds[static_cast<size_t>(to)] = Round{.open = true,
                                          .last = last,
                                          .lo = INT64_MIN,
                                          .per = std::max<int64_t>((*accounts + slices - 1) / slices, 1),
                                          .slice = 0,
                                          .slices = slices};
  *started = true;
  return SaveRound(to);
}

base::Result<bool> History::Impl::Rollup(Res to, int64_t end, int64_t window) {
  Round& r = rounds[static_cast<size_t>(to)];
  if (!r.open) {
    bool started = false;
    if (auto s = startRound(to, end, window, &started); !s) return std::unexpected(s.error());
    if (!started) return false;
  }
  // A slice is the next `per` accounts by id, whatever the ids are.
  int64_t hi = INT64_MAX;
  if (r.slice + 1 < r.slices) {
    auto q = db->Prepare("SELECT id FROM accounts WHERE id >= ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (!q) return std::unexpected(q.error());
    q->Bind(1, r.lo).Bind(2, r.per);
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) hi = q->Int(0);
  }
  if (auto s = rollSlice(to, r.lo, hi); !s) return std::unexpected(s.error());
  r.lo = hi;
  r.slice++;
  if (hi == INT64_MAX) {
    if (auto s = markRolled(to); !s) return std::unexpected(s.error());
    r.open = false;
  }
  if (auto s = SaveRound(to); !s) return std::unexpected(s.error());
  return true;
}

base::Status History::Impl::mergeRow(Res r, int64_t t, int64_t a, const Point& p, bool existing) {
  const auto i = static_cast<size_t>(r);
  Point row = p;
  if (existing) {
    readRow[i].Bind(1, t).Bind(2, a);
    auto found = readRow[i].Step();
    if (!found) return std::unexpected(found.error());
    Point old{.t = p.t, .dur = p.dur, .stat = {}};
    if (*found && DecodeUsage(readRow[i].Blob(0), &old.stat) && DecodeFaults(readRow[i].Blob(1), &old.stat.Faults)) {
      Merge(old, p);
      row = old;
    }
    readRow[i].Reset();
  }
  return insertRow[i]
      .Bind(1, t)
      .Bind(2, a)
      .BindBlob(3, EncodeUsage(row.stat))
      .BindBlob(4, EncodeFaults(row.stat.Faults))
      .Run();
}

// Writes the rows of `to` for the accounts with ids in [lo, hi) from the
// finer periods of the round. A period of `to` that has rows already (a
// clock stepped back into it) takes the new ones merged in; if its rows
// are in the hourly table already, so do those.
base::Status History::Impl::rollSlice(Res to, int64_t lo, int64_t hi) {
  const int64_t size = ResSeconds(to);
  const Res from = Finer(to);
  auto q = db->Prepare(std::string("SELECT w.t, x.a, x.u, x.f FROM written w JOIN ") + Table(from) +
                       " x ON x.t = w.t AND x.a >= ?2 AND x.a < ?3 WHERE w.res = ?1 AND w.pending = 2 ORDER BY w.t");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(from)).Bind(2, lo).Bind(3, hi);
  // By account id: ids come from the file and may be anything.
  std::unordered_map<int64_t, Point> acc;
  int64_t bucket = 0;
  auto exists = [&](Res r, int64_t t) -> base::Result<bool> {
    periodExists.Bind(1, static_cast<int64_t>(r)).Bind(2, t);
    auto row = periodExists.Step();
    periodExists.Reset();
    return row;
  };
  auto flush = [&]() -> base::Status {
    if (acc.empty()) return base::Ok();
    auto existing = exists(to, bucket);
    if (!existing) return std::unexpected(existing.error());
    bool hourToo = false;
    if (*existing && to == Res::kFive) {
      auto pending = Int("SELECT coalesce((SELECT pending FROM written WHERE res = 1 AND t = " + N(bucket) + "), 1)");
      if (!pending) return std::unexpected(pending.error());
      auto hour = exists(Res::kHour, Floor(bucket, 3600));
      if (!hour) return std::unexpected(hour.error());
      hourToo = *pending == kRolled && *hour;
    }
    std::vector<int64_t> ids;
    ids.reserve(acc.size());
    for (const auto& [a, _] : acc) ids.push_back(a);
    std::sort(ids.begin(), ids.end());  // in key order: the tree's pages stay full
    for (int64_t a : ids) {
      const Point& p = acc[a];
      if (auto s = mergeRow(to, bucket, a, p, *existing); !s) return s;
      if (hourToo)
        if (auto s = mergeRow(Res::kHour, Floor(bucket, 3600), a, p, true); !s) return s;
    }
    acc.clear();
    return base::Ok();
  };
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t b = Floor(q->Int(0), size);
    if (b != bucket)
      if (auto s = flush(); !s) return s;
    bucket = b;
    Point p{.t = b, .dur = size, .stat = {}};
    if (!DecodeUsage(q->Blob(2), &p.stat) || !DecodeFaults(q->Blob(3), &p.stat.Faults)) continue;
    auto [it, fresh] = acc.try_emplace(q->Int(1), p);
    if (!fresh) Merge(it->second, p);
  }
  return flush();
}

// Marks the periods of `to` that the round's finer periods fall in rolled,
// and those finer periods rolled up. A 5-minute period merged into again
// whose hour is gone waits to be rolled up whole once more.
base::Status History::Impl::markRolled(Res to) {
  const int64_t size = ResSeconds(to);
  const std::string from = N(static_cast<int64_t>(Finer(to)));
  auto ts = Ints(*db, "SELECT t FROM written WHERE res = " + from + " AND pending = 2 ORDER BY t");
  if (!ts) return std::unexpected(ts.error());
  int64_t marked = INT64_MIN;
  for (int64_t t : *ts) {
    const int64_t b = Floor(t, size);
    if (b == marked) continue;
    marked = b;
    periodExists.Bind(1, static_cast<int64_t>(to)).Bind(2, b);
    auto row = periodExists.Step();
    periodExists.Reset();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      if (auto s = insertPeriod.Bind(1, static_cast<int64_t>(to)).Bind(2, b).Bind(3, size).Run(); !s) return s;
      if (to == Res::kFive)
        if (auto s = insertWritten.Bind(1, 1).Bind(2, b).Bind(3, seq).Bind(4, kWaiting).Run(); !s) return s;
    } else if (to == Res::kFive) {
      auto hour = Int("SELECT count(*) FROM periods WHERE res = 2 AND t = " + N(Floor(b, 3600)));
      if (!hour) return std::unexpected(hour.error());
      if (*hour == 0)
        if (auto s = db->Exec("UPDATE written SET pending = 1 WHERE res = 1 AND t = " + N(b)); !s) return s;
    }
  }
  return db->Exec("UPDATE written SET pending = 0 WHERE res = " + from + " AND pending = 2");
}

// Drops what is past its retention, never a period not rolled up yet. The
// windows go by their own order and lengths (this cycle's window counts),
// the rollups by the time of this window: a clock stepped back keeps what
// was written before the step, and one stepped forward has only dropped
// what is rolled up.
base::Status History::Impl::Expire(int64_t end, int64_t dur) {
  auto q = db->Prepare("SELECT w.t, w.pending, p.dur FROM written w JOIN periods p ON p.res = 0 AND p.t = w.t"
                       " WHERE w.res = 0 ORDER BY w.n DESC");
  if (!q) return std::unexpected(q.error());
  int64_t count = 1, seconds = std::max<int64_t>(dur, 0);
  std::vector<int64_t> old;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    count++;
    seconds += std::max<int64_t>(q->Int(2), 0);
    if ((count > keep.windowRows || seconds > keep.windowSeconds) && q->Int(1) == kRolled) old.push_back(q->Int(0));
  }
  for (int64_t t : old)
    if (auto s = db->Exec("DELETE FROM windows WHERE t = " + N(t) + "; DELETE FROM periods WHERE res = 0 AND t = " +
                          N(t) + "; DELETE FROM written WHERE res = 0 AND t = " + N(t));
        !s)
      return s;
  const std::string five = N(end - keep.fiveSeconds), hour = N(end - keep.hourSeconds);
  const std::string waiting = " AND t NOT IN (SELECT t FROM written WHERE res = 1 AND pending != 0)";
  if (auto s =
          db->Exec("DELETE FROM five WHERE t < " + five + waiting + "; DELETE FROM periods WHERE res = 1 AND t < " +
                   five + waiting + "; DELETE FROM written WHERE res = 1 AND pending = 0 AND t < " + five +
                   "; DELETE FROM hour WHERE t < " + hour + "; DELETE FROM periods WHERE res = 2 AND t < " + hour);
      !s)
    return s;
  // Limits older than every row, but for each account the one in effect.
  const std::string oldest = "(SELECT coalesce(min(t), 0) FROM periods)";
  return db->Exec("DELETE FROM limits WHERE t < " + oldest +
                  " AND EXISTS (SELECT 1 FROM limits n WHERE n.a = limits.a AND n.t > limits.t AND n.t <= " + oldest +
                  ")");
}

base::Status History::Impl::MakeRoom(int64_t need) {
  // The oldest rolled-up period of each resolution, finest first: windows
  // in the order written, the rollups by time.
  static constexpr const char* kOldest[] = {
      "SELECT t FROM written WHERE res = 0 AND pending = 0 ORDER BY n LIMIT 1",
      "SELECT t FROM written WHERE res = 1 AND pending = 0 ORDER BY t LIMIT 1",
      "SELECT t FROM periods WHERE res = 2 ORDER BY t LIMIT 1",
  };
  for (;;) {
    auto used = UsedPages();
    if (!used) return std::unexpected(used.error());
    if (*used + need <= MaxPages()) return base::Ok();
    bool freed = false;
    for (int r = 0; r < kResCount && !freed; r++) {
      auto t = Ints(*db, kOldest[r]);
      if (!t) return std::unexpected(t.error());
      if (t->empty()) continue;
      const std::string at = N(t->front());
      if (auto s = db->Exec(std::string("DELETE FROM ") + kTables[r] + " WHERE t = " + at); !s) return s;
      dropped = SaturatingAdd(dropped, sqlite3_changes64(db->raw()));
      // The node's figures of the period (the explain tables) go with it.
      if (auto s = db->Exec("DELETE FROM periods WHERE res = " + N(r) + " AND t = " + at +
                            "; DELETE FROM written WHERE res = " + N(r) + " AND t = " + at +
                            "; DELETE FROM node WHERE res = " + N(r) + " AND t = " + at +
                            "; DELETE FROM detail WHERE res = " + N(r) + " AND t = " + at);
          !s)
        return s;
      freed = true;
    }
    // Nothing rolled up left to drop: the cycle tries, and fails as full.
    if (!freed) return base::Ok();
  }
}

}  // namespace store
