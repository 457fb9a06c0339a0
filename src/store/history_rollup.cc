// The history's rollups and retention, inside the writer's transaction.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/history_impl.h"

namespace store {

namespace {

Res Finer(Res r) { return r == Res::kHour ? Res::kFive : Res::kWindow; }

int64_t Floor(int64_t t, int64_t size) { return t >= 0 ? t / size * size : (t - size + 1) / size * size; }

}  // namespace

base::Result<int64_t> History::Impl::NewestEnd(Res r) {
  auto q = db->Prepare("SELECT t + dur FROM periods WHERE res = ?1 ORDER BY t DESC LIMIT 1");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(r));
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

int64_t History::Impl::Slices(Res to, int64_t window, int64_t maxID) const {
  constexpr int64_t kMaxSlices = 4;
  // At least two cycles per slice of the period's cycles, so that a round
  // ends before the next period closes...
  int64_t n = window > 0 ? ResSeconds(to) / (2 * window) : 1;
  n = std::clamp<int64_t>(n, 1, kMaxSlices);
  // ...and none for a small node, whose rollup is cheap (or one of no
  // accounts at all: its windows are periods without rows).
  const int64_t per = std::max<int64_t>(keep.sliceAccounts, 1);
  return std::clamp<int64_t>((maxID + per - 1) / per, 1, n);
}

base::Result<bool> History::Impl::Rollup(Res to, int64_t end, int64_t window) {
  const int64_t size = ResSeconds(to);
  const Res from = Finer(to);
  Round& r = rounds[static_cast<size_t>(to)];
  if (!r.open) {
    auto done = NewestEnd(to);
    if (!done) return std::unexpected(done.error());
    // The windows are whole once written; the 5-minute table as far as
    // its rollup of this cycle left it.
    const int64_t upTo = from == Res::kWindow ? end : std::min(end, wholeTo[static_cast<size_t>(from)]);
    const int64_t last = Floor(upTo, size);  // periods before this one are closed
    wholeTo[static_cast<size_t>(to)] = last;
    auto pending = db->Prepare("SELECT count(*), (SELECT max(id) FROM accounts) FROM periods"
                               " WHERE res = ?1 AND t >= ?2 AND t < ?3");
    if (!pending) return std::unexpected(pending.error());
    pending->Bind(1, static_cast<int64_t>(from)).Bind(2, *done).Bind(3, last);
    auto row = pending->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row || pending->Int(0) == 0) return false;
    const int64_t maxID = pending->Int(1);
    const int64_t slices = Slices(to, window, maxID);
    r = Round{
        .open = true, .from = *done, .last = last, .step = maxID / slices + 1, .lo = 0, .slice = 0, .slices = slices};
  }
  const bool final = r.slice + 1 >= r.slices;
  const int64_t lo = r.lo, hi = final ? INT64_MAX : lo + r.step;
  if (auto s = rollSlice(to, r.from, r.last, lo, hi); !s) return std::unexpected(s.error());
  r.lo = hi;
  r.slice++;
  wholeTo[static_cast<size_t>(to)] = final ? r.last : r.from;
  if (final) {
    r.open = false;
    if (auto s = markRolled(to, r.from, r.last); !s) return std::unexpected(s.error());
  }
  return true;
}

// Writes the rows of `to` for the accounts with ids in [lo, hi) from the
// finer periods in [from, last).
base::Status History::Impl::rollSlice(Res to, int64_t from, int64_t last, int64_t lo, int64_t hi) {
  const int64_t size = ResSeconds(to);
  auto q = db->Prepare(std::string("SELECT p.t, x.a, x.u, x.f FROM periods p JOIN ") + Table(Finer(to)) +
                       " x ON x.t = p.t AND x.a >= ?4 AND x.a < ?5 WHERE p.res = ?1 AND p.t >= ?2 AND p.t < ?3"
                       " ORDER BY p.t");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(Finer(to))).Bind(2, from).Bind(3, last).Bind(4, lo).Bind(5, hi);
  std::vector<std::optional<Point>> acc;  // by account id - lo
  int64_t bucket = 0;
  auto flush = [&]() -> base::Status {
    for (size_t a = 0; a < acc.size(); a++) {
      if (!acc[a]) continue;
      auto s = insertRow[static_cast<size_t>(to)]
                   .Bind(1, bucket)
                   .Bind(2, lo + static_cast<int64_t>(a))
                   .BindBlob(3, EncodeUsage(acc[a]->stat))
                   .BindBlob(4, EncodeFaults(acc[a]->stat.Faults))
                   .Run();
      if (!s) return s;
      acc[a].reset();
    }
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
    const auto i = static_cast<size_t>(std::max<int64_t>(q->Int(1) - lo, 0));
    if (acc.size() <= i) acc.resize(i + 1);
    if (acc[i])
      Merge(*acc[i], p);
    else
      acc[i] = p;
  }
  return flush();
}

// Marks the periods of `to` that hold finer periods in [from, last) rolled.
base::Status History::Impl::markRolled(Res to, int64_t from, int64_t last) {
  const int64_t size = ResSeconds(to);
  auto q = db->Prepare("SELECT t FROM periods WHERE res = ?1 AND t >= ?2 AND t < ?3 ORDER BY t");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(Finer(to))).Bind(2, from).Bind(3, last);
  int64_t marked = INT64_MIN;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return base::Ok();
    const int64_t b = Floor(q->Int(0), size);
    if (b == marked) continue;
    marked = b;
    if (auto s = insertPeriod.Bind(1, static_cast<int64_t>(to)).Bind(2, b).Bind(3, size).Run(); !s) return s;
  }
}

// Drops what is past its retention, never a period not rolled up yet.
base::Status History::Impl::Expire(int64_t end) {
  int64_t cut[kResCount] = {end - keep.windowSeconds, end - keep.fiveSeconds, end - keep.hourSeconds};
  auto nth = db->Prepare("SELECT t FROM periods WHERE res = 0 ORDER BY t DESC LIMIT 1 OFFSET ?1");
  if (!nth) return std::unexpected(nth.error());
  nth->Bind(1, std::max<int64_t>(keep.windowRows - 1, 0));
  auto row = nth->Step();
  if (!row) return std::unexpected(row.error());
  if (*row) cut[0] = std::max(cut[0], nth->Int(0));
  for (int r = 0; r + 1 < kResCount; r++) {
    auto rolled = NewestEnd(static_cast<Res>(r + 1));
    if (!rolled) return std::unexpected(rolled.error());
    cut[r] = std::min(cut[r], *rolled);
  }
  for (int r = 0; r < kResCount; r++) {
    const std::string t = std::to_string(cut[r]);
    std::string sql = std::string("DELETE FROM ") + kTables[r] + " WHERE t < " + t +
                      "; DELETE FROM periods WHERE res = " + std::to_string(r) + " AND t < " + t + ";";
    if (auto s = db->Exec(sql); !s) return s;
  }
  // Limits older than every row, but for each account the one in effect.
  return db->Exec("DELETE FROM limits WHERE t < " + std::to_string(cut[2]) +
                  " AND EXISTS (SELECT 1 FROM limits n WHERE n.a = limits.a AND n.t > limits.t AND n.t <= " +
                  std::to_string(cut[2]) + ")");
}

}  // namespace store
