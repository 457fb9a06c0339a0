#include "store/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "store/history_impl.h"
#include "store/history_node.h"

namespace store {

namespace {

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS limits(a INTEGER, t INTEGER, cpu INTEGER, mem_mb INTEGER, tasks INTEGER,
  io_mbps INTEGER, iops INTEGER, ep INTEGER, PRIMARY KEY(a, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS periods(res INTEGER, t INTEGER, dur INTEGER, PRIMARY KEY(res, t)) WITHOUT ROWID;
)";

// One table per resolution, keyed by time first: a cycle's rows go to the
// end of the tree, which keeps its pages full.
std::string TableSchema(const char* name) {
  std::string n(name);
  return "CREATE TABLE IF NOT EXISTS " + n + "(t INTEGER, a INTEGER, u BLOB NOT NULL, f BLOB, PRIMARY KEY(t, a))" +
         " WITHOUT ROWID; CREATE INDEX IF NOT EXISTS " + n + "_f ON " + n + "(t, a, f) WHERE f IS NOT NULL;";
}

}  // namespace

int64_t ResSeconds(Res r) { return r == Res::kFive ? 300 : r == Res::kHour ? 3600 : 0; }

const char* ResName(Res r) { return r == Res::kFive ? "5m" : r == Res::kHour ? "1h" : "window"; }

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
History::~History() = default;

bool History::Broken() const { return impl_->broken; }

namespace {

bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

base::Status SetAside(const std::string& path) {
  for (const char* ext : {"-wal", "-shm"}) ::unlink((path + ext).c_str());
  if (::rename(path.c_str(), BrokenPath(path).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(base::PathError("rename", path, errno));
  return base::Ok();
}

base::Result<std::unique_ptr<History>> History::Open(const std::string& path, bool create, const Retention& keep,
                                                     bool* setAside) {
  int code = 0;
  auto h = OpenOnce(path, create, keep, &code);
  if (h || !create || !Damaged(code)) return h;
  if (auto s = SetAside(path); !s) return std::unexpected(s.error());
  if (setAside) *setAside = true;
  return OpenOnce(path, create, keep, &code);
}

base::Result<std::unique_ptr<History>> History::OpenOnce(const std::string& path, bool create, const Retention& keep,
                                                         int* code) {
  // What is at the path, and at SQLite's files beside it, must be a regular
  // file before SQLite opens it: a FIFO would hold the open (and the loop
  // with it), a link would give our tables to a database elsewhere. SQLite
  // makes the -wal and -shm files when they are missing.
  for (const char* ext : {"", "-wal", "-shm"}) {
    auto fd = base::OpenOwnFile(path + ext, O_RDONLY);
    if (!fd && (fd.error().code() != ENOENT || (!create && *ext == '\0'))) return std::unexpected(fd.error());
  }
  auto db = Db::Open(path, create);
  if (!db) return std::unexpected(db.error());
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->keep = keep;
  // A small page cache: the daemon's memory stays small, and a cycle's
  // writes go to the end of each tree.
  std::string setup = "PRAGMA busy_timeout=2000; PRAGMA cache_size=-256; PRAGMA journal_mode=WAL;"
                      " PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=8388608;"
                      " PRAGMA max_page_count=" +
                      std::to_string(keep.maxBytes / 4096) + ";";
  if (create) {
    setup += " PRAGMA page_size=4096;";
    setup += kSchema;
    for (const char* t : kTables) setup += TableSchema(t);
    setup += kNodeSchema;
  }
  if (auto s = impl->db->Exec(setup); !s) {
    *code = impl->db->LastCode();
    return base::FailWrap(path, s.error());
  }
  if (auto s = impl->Prepare(); !s) {
    *code = impl->db->LastCode();
    return base::FailWrap(path, s.error());
  }
  // The writer checkpoints when it chooses (Impl::Checkpoint): this hook
  // takes the place of SQLite's automatic checkpoint and counts the log.
  if (create)
    sqlite3_wal_hook(
        impl->db->raw(),
        [](void* frames, sqlite3*, const char*, int n) {
          *static_cast<int*>(frames) = n;
          return SQLITE_OK;
        },
        &impl->walFrames);
  return std::unique_ptr<History>(new History(std::move(impl)));
}

base::Status History::Impl::Prepare() {
  auto prep = [&](Stmt& s, const std::string& sql) -> base::Status {
    auto p = db->Prepare(sql);
    if (!p) return std::unexpected(p.error());
    s = std::move(*p);
    return base::Ok();
  };
  for (int r = 0; r < kResCount; r++)
    if (auto s = prep(insertRow[r], std::string("INSERT OR REPLACE INTO ") + kTables[r] + " VALUES(?1, ?2, ?3, ?4)");
        !s)
      return s;
  for (auto [stmt, sql] : std::initializer_list<std::pair<Stmt*, const char*>>{
           {&insertPeriod, "INSERT OR REPLACE INTO periods VALUES(?1, ?2, ?3)"},
           {&insertAccount, "INSERT OR IGNORE INTO accounts(name) VALUES(?1)"},
           {&accountID, "SELECT id FROM accounts WHERE name = ?1"},
           {&insertLimits, "INSERT OR REPLACE INTO limits VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
           {&lastLimits,
            "SELECT cpu, mem_mb, tasks, io_mbps, iops, ep FROM limits WHERE a = ?1 ORDER BY t DESC LIMIT 1"},
       })
    if (auto s = prep(*stmt, sql); !s) return s;
  return base::Ok();
}

base::Result<History::Impl::Known*> History::Impl::Account(const std::string& name) {
  if (auto it = known.find(name); it != known.end()) return &it->second;
  if (auto s = insertAccount.Bind(1, name).Run(); !s) return std::unexpected(s.error());
  accountID.Bind(1, name);
  auto row = accountID.Step();
  if (!row || !*row) {
    accountID.Reset();
    return base::Fail("account id of " + name + ": " + (row ? "missing" : row.error().message()));
  }
  Known k;
  k.id = accountID.Int(0);
  accountID.Reset();
  lastLimits.Bind(1, k.id);
  if (auto l = lastLimits.Step(); l && *l) {
    k.hasLimits = true;
    k.limits = {lastLimits.Int(0), lastLimits.Int(1), lastLimits.Int(2),
                lastLimits.Int(3), lastLimits.Int(4), lastLimits.Int(5)};
  }
  lastLimits.Reset();
  return &known.emplace(name, k).first->second;
}

base::Status History::Write(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits) {
  Impl& m = *impl_;
  const int64_t start = w.Start.sec, end = std::max(w.End.sec, w.Start.sec);
  bool rolled = false;  // the cycle rolled a slice up
  auto body = [&]() -> base::Status {
    for (const auto& [name, stat] : w.Accounts) {
      auto k = m.Account(name);
      if (!k) return std::unexpected(k.error());
      if (auto l = limits.find(name); l != limits.end() && (!(*k)->hasLimits || (*k)->limits != l->second)) {
        const records::Limits& x = l->second;
        auto s = m.insertLimits.Bind(1, (*k)->id)
                     .Bind(2, start)
                     .Bind(3, x.CPUPercent)
                     .Bind(4, x.MemoryMB)
                     .Bind(5, x.Tasks)
                     .Bind(6, x.IOMBps)
                     .Bind(7, x.IOPS)
                     .Bind(8, x.EntryProcs)
                     .Run();
        if (!s) return s;
        (*k)->hasLimits = true;
        (*k)->limits = x;
      }
      auto s = m.insertRow[0]
                   .Bind(1, start)
                   .Bind(2, (*k)->id)
                   .BindBlob(3, EncodeUsage(stat))
                   .BindBlob(4, EncodeFaults(stat.Faults))
                   .Run();
      if (!s) return s;
    }
    if (auto s = m.insertPeriod.Bind(1, 0).Bind(2, start).Bind(3, end - start).Run(); !s) return s;
    // One rollup a cycle at most: an hour closes as its last 5-minute
    // period does, and rolling both at once would double that cycle's cost.
    auto five = m.Rollup(Res::kFive, end, end - start);
    if (!five) return std::unexpected(five.error());
    rolled = *five;
    // (Deferred once only: with windows of 5 minutes or more every cycle
    // rolls a 5-minute period.)
    const bool defer = *five && !m.deferred;
    m.deferred = defer;
    if (!defer) {
      auto hour = m.Rollup(Res::kHour, end, end - start);
      if (!hour) return std::unexpected(hour.error());
      rolled |= *hour;
    }
    return m.Expire(end);
  };
  if (auto s = m.db->Exec("BEGIN IMMEDIATE"); !s) return s;
  base::Status st = body();
  // The cache may name rows, and a round slices, that were rolled back.
  auto forget = [&] {
    m.known.clear();
    for (auto& r : m.rounds) r = Impl::Round{};
  };
  if (!st) {
    m.broken = Damaged(m.db->LastCode());
    (void)m.db->Exec("ROLLBACK");
    forget();
    return st;
  }
  if (auto s = m.db->Exec("COMMIT"); !s) {
    (void)m.db->Exec("ROLLBACK");
    forget();
    return s;
  }
  m.Checkpoint(rolled);
  return base::Ok();
}

// SQLite copies the write-ahead log back into the file at the commit that
// fills it past 1,000 pages, whatever else that cycle did; a checkpoint
// costs about as much as a rollup. Here it waits for a cycle without one,
// unless the log grew to twice that (windows of 5 minutes or more roll up
// at every cycle).
void History::Impl::Checkpoint(bool rolled) {
  constexpr int kFrames = 1000;
  if (walFrames < kFrames || (rolled && walFrames < 2 * kFrames)) return;
  // Passive: a reader in the middle of a command keeps its snapshot; what
  // it still needs is copied at a later cycle.
  (void)sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace store
