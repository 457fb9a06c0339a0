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

// Rolls every closed period of `to` (one that ends at or before `end`) not
// rolled yet up from the finer table.
base::Result<bool> History::Impl::Rollup(Res to, int64_t end) {
  const int64_t size = ResSeconds(to);
  const Res from = Finer(to);
  auto done = NewestEnd(to);
  if (!done) return std::unexpected(done.error());
  const int64_t last = Floor(end, size);  // periods before this one are closed
  // The finer periods not rolled yet, in closed periods of `to`.
  auto q = db->Prepare(std::string("SELECT p.t, p.dur, x.a, x.u, x.f FROM periods p JOIN ") + Table(from) +
                       " x ON x.t = p.t WHERE p.res = ?1 AND p.t >= ?2 AND p.t < ?3 ORDER BY p.t");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(from)).Bind(2, *done).Bind(3, last);
  std::vector<std::optional<Point>> acc;  // by account id
  int64_t bucket = 0;
  bool any = false, wrote = false;
  auto flush = [&]() -> base::Status {
    if (!any) return base::Ok();
    for (size_t a = 0; a < acc.size(); a++) {
      if (!acc[a]) continue;
      auto s = insertRow[static_cast<size_t>(to)]
                   .Bind(1, bucket)
                   .Bind(2, static_cast<int64_t>(a))
                   .BindBlob(3, EncodeUsage(acc[a]->stat))
                   .BindBlob(4, EncodeFaults(acc[a]->stat.Faults))
                   .Run();
      if (!s) return s;
    }
    acc.clear();
    any = false;
    wrote = true;
    return insertPeriod.Bind(1, static_cast<int64_t>(to)).Bind(2, bucket).Bind(3, size).Run();
  };
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t b = Floor(q->Int(0), size);
    if (any && b != bucket)
      if (auto s = flush(); !s) return std::unexpected(s.error());
    bucket = b;
    any = true;
    Point p{.t = b, .dur = size, .stat = {}};
    const auto id = static_cast<size_t>(std::max<int64_t>(q->Int(2), 0));
    if (!DecodeUsage(q->Blob(3), &p.stat) || !DecodeFaults(q->Blob(4), &p.stat.Faults)) continue;
    if (acc.size() <= id) acc.resize(id + 1);
    if (acc[id])
      Merge(*acc[id], p);
    else
      acc[id] = p;
  }
  if (auto s = flush(); !s) return std::unexpected(s.error());
  return wrote;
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
