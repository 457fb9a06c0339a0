// The history's readers: coverage, an account's periods and the periods
// with faults, stitched across the resolutions.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/history_impl.h"

namespace store {

namespace {

// r and the finer resolutions, coarsest first.
std::vector<Res> Chain(Res r) {
  std::vector<Res> out;
  for (int i = static_cast<int>(r); i >= 0; i--) out.push_back(static_cast<Res>(i));
  return out;
}

// Walks the stitched spans: for each resolution of the chain, the part of
// [from, to) it answers for; fn(res, lo, to) reads it.
template <typename Fn>
base::Status Stitch(History::Impl& m, Res r, int64_t from, int64_t to, Fn fn) {
  // A span that begins inside a rollup period takes that period whole: its
  // finer rows may be gone, and leaving it out would lose the part of it
  // after `from` (the row says where it starts).
  int64_t lo = r == Res::kWindow ? from : from - ((from % ResSeconds(r)) + ResSeconds(r)) % ResSeconds(r);
  for (Res res : Chain(r)) {
    if (res == Res::kWindow) return fn(res, lo, to);
    // A rollup table answers up to the end of its last rolled period: rows
    // past it belong to a rollup still in progress.
    auto end = m.NewestEnd(res);
    if (!end) return std::unexpected(end.error());
    if (auto s = fn(res, lo, std::min(to, *end)); !s) return s;
    lo = std::max(lo, *end);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::pair<int64_t, int64_t>> History::Coverage(Res r) {
  auto q = impl_->db->Prepare("SELECT min(t) FROM periods WHERE res = ?1");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(r));
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || q->Null(0)) return std::pair<int64_t, int64_t>{0, 0};
  const int64_t oldest = q->Int(0);
  auto end = impl_->NewestEnd(r);
  if (!end) return std::unexpected(end.error());
  return std::pair<int64_t, int64_t>{oldest, *end};
}

base::Result<bool> History::Known(const std::string& account) {
  impl_->accountID.Bind(1, account);
  auto row = impl_->accountID.Step();
  impl_->accountID.Reset();
  if (!row) return std::unexpected(row.error());
  return *row;
}

base::Result<std::vector<Point>> History::Points(const std::string& account, Res r, int64_t from, int64_t to) {
  std::vector<Point> out;
  auto read = [&](Res res, int64_t lo, int64_t hi) -> base::Status {
    // Periods first, each row found by its key: the table holds every
    // account's rows of a period together.
    auto q = impl_->db->Prepare(std::string("SELECT p.t, p.dur, x.u, x.f FROM periods p CROSS JOIN ") + Table(res) +
                                " x ON x.t = p.t AND x.a = (SELECT id FROM accounts WHERE name = ?1)"
                                " WHERE p.res = ?2 AND p.t >= ?3 AND p.t < ?4 ORDER BY p.t");
    if (!q) return std::unexpected(q.error());
    q->Bind(1, account).Bind(2, static_cast<int64_t>(res)).Bind(3, lo).Bind(4, hi);
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return base::Ok();
      Point p{.t = q->Int(0), .dur = q->Int(1), .stat = {}};
      if (DecodeUsage(q->Blob(2), &p.stat) && DecodeFaults(q->Blob(3), &p.stat.Faults)) out.push_back(p);
    }
  };
  if (auto s = Stitch(*impl_, r, from, to, read); !s) return std::unexpected(s.error());
  return out;
}

base::Status History::Faults(Res r, int64_t from, int64_t to, const std::function<void(const FaultPoint&)>& fn) {
  // Names and period lengths looked up once: the rows come from the
  // faults' own index alone.
  std::unordered_map<int64_t, std::string> names;
  auto q = impl_->db->Prepare("SELECT id, name FROM accounts");
  if (!q) return std::unexpected(q.error());
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.emplace(q->Int(0), std::string(q->Text(1)));
  }
  FaultPoint f;
  auto read = [&](Res res, int64_t lo, int64_t hi) -> base::Status {
    std::unordered_map<int64_t, int64_t> dur;
    auto p = impl_->db->Prepare("SELECT t, dur FROM periods WHERE res = ?1 AND t >= ?2 AND t < ?3");
    if (!p) return std::unexpected(p.error());
    p->Bind(1, static_cast<int64_t>(res)).Bind(2, lo).Bind(3, hi);
    for (auto row = p->Step(); row && *row; row = p->Step()) dur[p->Int(0)] = p->Int(1);
    const std::string t = Table(res);
    auto x = impl_->db->Prepare("SELECT t, a, f FROM " + t + " INDEXED BY " + t +
                                "_f WHERE f IS NOT NULL AND t >= ?1 AND t < ?2 ORDER BY t");
    if (!x) return std::unexpected(x.error());
    x->Bind(1, lo).Bind(2, hi);
    for (;;) {
      auto row = x->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return base::Ok();
      auto name = names.find(x->Int(1));
      f.account = name != names.end() ? name->second : std::string();
      f.t = x->Int(0), f.dur = dur[f.t];
      if (DecodeFaults(x->Blob(2), &f.faults)) fn(f);
    }
  };
  return Stitch(*impl_, r, from, to, read);
}

base::Result<std::vector<LimitsFrom>> History::Limits(const std::string& account) {
  auto q = impl_->db->Prepare("SELECT t, cpu, mem_mb, tasks, io_mbps, iops, ep FROM limits"
                              " WHERE a = (SELECT id FROM accounts WHERE name = ?1) ORDER BY t");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, account);
  std::vector<LimitsFrom> out;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back({q->Int(0), {q->Int(1), q->Int(2), q->Int(3), q->Int(4), q->Int(5), q->Int(6)}});
  }
}

}  // namespace store
