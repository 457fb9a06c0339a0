/*
 * Keeps the node's own figures and the accounts' throttling and stall times in two tables, keyed
 * by resolution and period start. Each window is added at once to its own row, its 5-minute row
 * and its hourly row by upserts built from `Fold`, so no later rollup step is needed. `WriteExtra`
 * does this and expires old rows in one transaction, sharing the connection and the cache of known
 * accounts with the usage writer. The readers first check that the table exists, then turn NULL
 * groups back into `has...` flags.
 */
#include "store/history_node.h"

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/history_impl.h"

namespace store {

// CPU times are kept in whole milliseconds (the statements bind integers);
// NULL marks a figure the node did not give for the period.
const char kNodeSchema[] = R"(
CREATE TABLE IF NOT EXISTS node(res INTEGER, t INTEGER, dur INTEGER, cpu_ms INTEGER, busy_ms INTEGER,
  steal_ms INTEGER, cpus INTEGER, mem_min INTEGER, mem_total INTEGER, cpu_some INTEGER, mem_some INTEGER,
  mem_full INTEGER, io_some INTEGER, io_full INTEGER, PRIMARY KEY(res, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS detail(res INTEGER, t INTEGER, a INTEGER, thr_us INTEGER, periods INTEGER,
  throttled INTEGER, mem_high INTEGER, cpu_some INTEGER, mem_some INTEGER, mem_full INTEGER, io_some INTEGER,
  io_full INTEGER, PRIMARY KEY(res, t, a)) WITHOUT ROWID;
)";

namespace {

int64_t Ms(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000)); }

// SQLite integers are signed. A plain cast of a larger count would turn negative, and the readers
// here raise negatives to 0, so the biggest value would read back as none.
int64_t Sat(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// Binds v at i, or NULL when the figure is absent.
void BindOr(sqlite3_stmt* s, int i, bool present, int64_t v) {
  if (present)
    sqlite3_bind_int64(s, i, v);
  else
    sqlite3_bind_null(s, i);
}

// Only SQLITE_DONE is success, so this suits statements that return no rows. The reset lets the
// caller bind and run the same statement again; it does not clear the bindings.
base::Status Exec(Db& db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return std::unexpected(db.Err("node figures"));
  return base::Ok();
}

// Owns one statement. Finalizing null does nothing, so a failed `Prepare` needs no special case.
// Hand it on by pointer: a copy would finalize the same statement twice.
struct Prepared {
  sqlite3_stmt* s = nullptr;
  ~Prepared() { sqlite3_finalize(s); }
};

// `p` must still be empty, since a statement already in it would be overwritten without being
// finalized.
base::Status Prepare(Db& db, const char* sql, Prepared* p) {
  if (sqlite3_prepare_v2(db.raw(), sql, -1, &p->s, nullptr) != SQLITE_OK) return std::unexpected(db.Err(sql));
  return base::Ok();
}

// The names must exist in both tables, as both upserts use this list. Its order has no effect on
// the SQL; the values are bound by the tables' column order.
constexpr const char* kStallCols[] = {"cpu_some", "mem_some", "mem_full", "io_some", "io_full"};

// A column of a rollup row when a window is added to it: NULL stays NULL
// until a window gives the figure.
std::string Fold(const char* col, const char* how) {
  std::string c(col), ex = "excluded." + c;
  // The bare name is the stored value, `excluded` the new one. A sum over a stored NULL starts
  // from 0, but min and max start from the new value, because 0 would win every min. With mem_min
  // NULL and 300 arriving the result is 300; with 500 stored it is 300 too.
  std::string v = std::string(how) == "+" ? "ifnull(" + c + ", 0) + " + ex
                                          : std::string(how) + "(ifnull(" + c + ", " + ex + "), " + ex + ")";
  return c + " = CASE WHEN " + ex + " IS NULL THEN " + c + " ELSE " + v + " END";
}

// Every row is the sum of the windows written into it: a report window's
// own row (res 0), and the 5-minute period and the hour that hold its start.
// Adding as windows come costs each the same small amount, with no burst
// when an hour closes, and a window written after a clock step back still
// lands in the period of its own time. `dur` of a rollup row is the time its
// windows covered, which shares are worked out over.
std::string AddNodeSQL() {
  // There is no column list, so the fourteen parameters follow the order of the columns in
  // `kNodeSchema`; a column added there must be added here and in the binds.
  std::string sql = "INSERT INTO node VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
                    " ON CONFLICT(res, t) DO UPDATE SET dur = dur + excluded.dur";
  for (const char* c : {"cpu_ms", "busy_ms", "steal_ms"}) sql += std::string(", ") + Fold(c, "+");
  for (const char* c : kStallCols) sql += std::string(", ") + Fold(c, "+");
  // Capacities and the memory low point cannot be summed: two windows with mem_min 800 and 300
  // leave 300 in the rollup.
  for (auto [c, how] : {std::pair{"cpus", "max"}, {"mem_min", "min"}, {"mem_total", "max"}})
    sql += std::string(", ") + Fold(c, how);
  return sql;
}

std::string AddDetailSQL() {
  // The first four figures are bound for every row and never NULL, so plain addition is enough.
  // The stall columns may be NULL and go through `Fold`.
  std::string sql = "INSERT INTO detail VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
                    " ON CONFLICT(res, t, a) DO UPDATE SET thr_us = thr_us + excluded.thr_us,"
                    " periods = periods + excluded.periods, throttled = throttled + excluded.throttled,"
                    " mem_high = mem_high + excluded.mem_high";
  for (const char* c : kStallCols) sql += std::string(", ") + Fold(c, "+");
  return sql;
}

// The start of the period of resolution r that holds t.
int64_t PeriodOf(Res r, int64_t t) {
  const int64_t len = ResSeconds(r);
  // The remainder of a negative number is negative in C++, hence the second step. With a length of
  // 300, t = 1000 gives 900 and t = -100 gives -300, the start at or before t in both cases.
  return len == 0 ? t : t - ((t % len) + len) % len;
}

base::Status Expire(Db& db, const Retention& keep, int64_t end) {
  // Indexed by the numeric value of `Res`, which is also what the column `res` holds. A row goes
  // by its start alone: with end 1000000 and 21600 seconds kept, window rows that start before
  // 978400 are deleted.
  const int64_t cut[kResCount] = {end - keep.windowSeconds, end - keep.fiveSeconds, end - keep.hourSeconds};
  for (const char* table : {"node", "detail"}) {
    // A table name cannot be a bound parameter, so each table gets its own statement, reused for
    // the three resolutions.
    Prepared del;
    std::string sql = std::string("DELETE FROM ") + table + " WHERE res = ?1 AND t < ?2";
    if (auto s = Prepare(db, sql.c_str(), &del); !s) return s;
    for (int r = 0; r < kResCount; r++) {
      sqlite3_bind_int64(del.s, 1, r);
      sqlite3_bind_int64(del.s, 2, cut[r]);
      if (auto s = Exec(db, del.s); !s) return s;
    }
  }
  return base::Ok();
}

}  // namespace

base::Status History::WriteExtra(int64_t start, int64_t end, const sampler::WindowExtra& x) {
  Impl& m = *impl_;
  Db& db = *m.db;
  // Keeps the length bound below from being negative when the end lies before the start; such a
  // window adds a length of 0.
  end = std::max(end, start);
  // Every early return in here ends at the one rollback below. The statements are locals, so they
  // are finalized before the transaction is committed or rolled back.
  auto body = [&]() -> base::Status {
    Prepared node, detail;
    if (auto s = Prepare(db, AddNodeSQL().c_str(), &node); !s) return s;
    if (auto s = Prepare(db, AddDetailSQL().c_str(), &detail); !s) return s;
    // The ids are looked up once, in the map's iteration order. The detail loop walks the same
    // unchanged map and relies on that order to pair them.
    std::vector<int64_t> ids;
    for (const auto& kv : x.accounts) {
      auto k = m.Account(kv.first, start);
      if (!k) return std::unexpected(k.error());
      ids.push_back((*k)->id);
    }
    const sampler::NodeWindow& n = x.node;
    // In the order of the table's columns 10 to 14.
    const uint64_t psi[] = {n.cpuSome, n.memSome, n.memFull, n.ioSome, n.ioFull};
    for (Res r : {Res::kWindow, Res::kFive, Res::kHour}) {
      // The whole window goes to the period that holds its start, even when it runs past the end
      // of that period. A window from 8090 to 8150 is added to the rows at 8090, 7800 and 7200,
      // though a 5-minute period begins at 8100.
      const int64_t p = PeriodOf(r, start);
      sqlite3_bind_int64(node.s, 1, static_cast<int>(r));
      sqlite3_bind_int64(node.s, 2, p);
      sqlite3_bind_int64(node.s, 3, end - start);
      // An absent figure has to be bound as NULL explicitly, since the statement still holds the
      // values of the previous pass.
      BindOr(node.s, 4, n.hasStat, Ms(n.cpuSeconds));
      BindOr(node.s, 5, n.hasStat, Ms(n.busySeconds));
      BindOr(node.s, 6, n.hasStat, Ms(n.stealSeconds));
      BindOr(node.s, 7, n.hasStat, n.cpus);
      BindOr(node.s, 8, n.hasMem, Sat(n.memAvailMin));
      BindOr(node.s, 9, n.hasMem, Sat(n.memTotal));
      for (int i = 0; i < 5; i++) BindOr(node.s, 10 + i, n.hasPSI, Sat(psi[i]));
      if (auto s = Exec(db, node.s); !s) return s;
      size_t i = 0;
      for (const auto& [name, d] : x.accounts) {
        sqlite3_bind_int64(detail.s, 1, static_cast<int>(r));
        sqlite3_bind_int64(detail.s, 2, p);
        sqlite3_bind_int64(detail.s, 3, ids[i++]);
        sqlite3_bind_int64(detail.s, 4, Sat(d.throttledUsec));
        sqlite3_bind_int64(detail.s, 5, Sat(d.periods));
        sqlite3_bind_int64(detail.s, 6, Sat(d.throttled));
        sqlite3_bind_int64(detail.s, 7, Sat(d.memHigh));
        const uint64_t stall[] = {d.stall.cpuSome, d.stall.memSome, d.stall.memFull, d.stall.ioSome, d.stall.ioFull};
        for (int j = 0; j < 5; j++) BindOr(detail.s, 8 + j, d.hasPSI, Sat(stall[j]));
        if (auto s = Exec(db, detail.s); !s) return s;
      }
    }
    // The function above, which covers these two tables, not the member of `Impl` with the same
    // name.
    return Expire(db, m.keep, end);
  };
  // Takes the write lock at the start, before any work. If that fails no transaction is open, so
  // there is nothing to roll back.
  if (auto s = db.Exec("BEGIN IMMEDIATE"); !s) return s;
  auto st = body();
  if (!st) {
    (void)db.Exec("ROLLBACK");
    m.known.clear();  // it may name accounts the rollback took back
    return st;
  }
  return db.Exec("COMMIT");
}

namespace {

// A node row from a SELECT of res, t, dur and the figures in table order.
NodePeriod NodeRow(sqlite3_stmt* s) {
  NodePeriod p;
  p.res = static_cast<Res>(sqlite3_column_int64(s, 0));
  p.t = sqlite3_column_int64(s, 1);
  p.dur = sqlite3_column_int64(s, 2);
  // `len` is the span the row stands for, while `dur` is the time its windows covered. A window of
  // length 0 counts as one second, so that it still holds its own start.
  p.len = p.res == Res::kWindow ? std::max<int64_t>(p.dur, 1) : ResSeconds(p.res);
  auto has = [&](int c) { return sqlite3_column_type(s, c) != SQLITE_NULL; };
  auto u = [&](int c) { return static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(s, c))); };
  sampler::NodeWindow& n = p.node;
  // The figures of a group are bound or left NULL together, so its first column answers for the
  // whole group.
  n.hasStat = has(3);
  n.cpuSeconds = static_cast<double>(u(3)) / 1000;
  n.busySeconds = static_cast<double>(u(4)) / 1000;
  n.stealSeconds = static_cast<double>(u(5)) / 1000;
  n.cpus = sqlite3_column_int64(s, 6);
  n.hasMem = has(7);
  n.memAvailMin = u(7);
  n.memTotal = u(8);
  n.hasPSI = has(9);
  n.cpuSome = u(9);
  n.memSome = u(10);
  n.memFull = u(11);
  n.ioSome = u(12);
  n.ioFull = u(13);
  return p;
}

// Whether a file written before the node figures existed lacks their table.
bool HasNodeTable(Db& db) {
  // True when the table is there. `detail` is created by the same schema text, so `DetailIn` and
  // `Throttled` rely on this check as well. A query that cannot be prepared or gives no row counts
  // as no table.
  Prepared q;
  if (!Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'node'", &q)) return false;
  return sqlite3_step(q.s) == SQLITE_ROW;
}

// `NodeRow` reads by position, so the order here and its indices must change together.
constexpr char kNodeCols[] = "SELECT res, t, dur, cpu_ms, busy_ms, steal_ms, cpus, mem_min, mem_total, cpu_some,"
                             " mem_some, mem_full, io_some, io_full FROM node ";

}  // namespace

base::Result<std::optional<NodePeriod>> History::NodeAt(int64_t t) {
  Db& db = *impl_->db;
  if (!HasNodeTable(db)) return std::nullopt;
  Prepared q;
  std::string sql = std::string(kNodeCols) + "WHERE res = ?1 AND t <= ?2 ORDER BY t DESC LIMIT 1";
  if (auto s = Prepare(db, sql.c_str(), &q); !s) return std::unexpected(s.error());
  // Runs from windows to hours, so the first row that holds t is the finest.
  for (int r = 0; r < kResCount; r++) {
    sqlite3_bind_int64(q.s, 1, r);
    sqlite3_bind_int64(q.s, 2, t);
    int rc = sqlite3_step(q.s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(db.Err("node figures"));
    if (rc == SQLITE_ROW) {
      NodePeriod p = NodeRow(q.s);
      // The nearest earlier row may have ended before t. For t = 8000, a window at 7900 of 60
      // seconds ends at 7960 and is passed over; the 5-minute row at 7800 reaches to 8100 and is
      // returned.
      if (t < p.t + p.len) return p;
    }
    // A statement that has returned a row must be reset before it can be bound again.
    sqlite3_reset(q.s);
  }
  return std::nullopt;
}

base::Result<std::optional<NodePeriod>> History::LastNode() {
  Db& db = *impl_->db;
  if (!HasNodeTable(db)) return std::nullopt;
  Prepared q;
  std::string sql = std::string(kNodeCols) + "WHERE res = 0 ORDER BY t DESC LIMIT 1";
  if (auto s = Prepare(db, sql.c_str(), &q); !s) return std::unexpected(s.error());
  int rc = sqlite3_step(q.s);
  if (rc == SQLITE_ROW) return NodeRow(q.s);
  if (rc != SQLITE_DONE) return std::unexpected(db.Err("node figures"));
  return std::nullopt;
}

base::Result<sampler::AccountDetail> History::DetailIn(const std::string& account, Res r, int64_t t) {
  Db& db = *impl_->db;
  sampler::AccountDetail d;
  if (!HasNodeTable(db)) return d;
  Prepared q;
  // t has to be the exact start of a period, not just a time within it. An unknown account makes
  // the subquery NULL, which matches no row, so the result stays zero.
  if (auto s = Prepare(db,
                       "SELECT thr_us, periods, throttled, mem_high, cpu_some, mem_some, mem_full, io_some, io_full"
                       " FROM detail WHERE res = ?1 AND t = ?2"
                       " AND a = (SELECT id FROM accounts WHERE name = ?3)",
                       &q);
      !s)
    return std::unexpected(s.error());
  sqlite3_bind_int64(q.s, 1, static_cast<int>(r));
  sqlite3_bind_int64(q.s, 2, t);
  sqlite3_bind_text(q.s, 3, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(q.s);
  if (rc == SQLITE_ROW) {
    auto u = [&](int c) { return static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(q.s, c))); };
    d.throttledUsec = u(0), d.periods = u(1), d.throttled = u(2), d.memHigh = u(3);
    d.hasPSI = sqlite3_column_type(q.s, 4) != SQLITE_NULL;
    d.stall = {u(4), u(5), u(6), u(7), u(8)};
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(db.Err("account figures"));
  }
  return d;
}

base::Result<std::unordered_map<std::string, uint64_t>> History::Throttled(Res r, int64_t from, int64_t to) {
  Db& db = *impl_->db;
  std::unordered_map<std::string, uint64_t> out;
  if (!HasNodeTable(db)) return out;
  Prepared q;
  // Grouped by id; the inner join leaves out rows whose id has no name in `accounts`.
  if (auto s = Prepare(db,
                       "SELECT a.name, sum(d.thr_us) FROM detail d JOIN accounts a ON a.id = d.a"
                       " WHERE d.res = ?1 AND d.t >= ?2 AND d.t < ?3 AND d.thr_us > 0 GROUP BY d.a",
                       &q);
      !s)
    return std::unexpected(s.error());
  sqlite3_bind_int64(q.s, 1, static_cast<int>(r));
  sqlite3_bind_int64(q.s, 2, from);
  sqlite3_bind_int64(q.s, 3, to);
  for (;;) {
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::unexpected(db.Err("throttled time"));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
    out[name ? name : ""] = static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(q.s, 1)));
  }
}

}  // namespace store
