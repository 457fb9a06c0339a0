#include "store/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "store/history_impl.h"
#include "store/history_node.h"

namespace store {

namespace {

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, last INTEGER);
CREATE TABLE IF NOT EXISTS limits(a INTEGER, t INTEGER, cpu INTEGER, mem_mb INTEGER, tasks INTEGER,
  io_mbps INTEGER, iops INTEGER, ep INTEGER, PRIMARY KEY(a, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS periods(res INTEGER, t INTEGER, dur INTEGER, PRIMARY KEY(res, t)) WITHOUT ROWID;
)";

// The writer's own tables (schema 1): the finer periods in the order they
// were written and whether each is rolled up yet; its counters; the rollup
// rounds in progress. The readers never need them.
constexpr char kWriterSchema[] = R"(
CREATE TABLE IF NOT EXISTS written(res INTEGER, t INTEGER, n INTEGER NOT NULL, pending INTEGER NOT NULL,
  PRIMARY KEY(res, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rounds(res INTEGER PRIMARY KEY, last INTEGER, lo INTEGER, per INTEGER, slice INTEGER,
  slices INTEGER);
)";

// A file of schema 0 kept no order: its windows are numbered by time, and a
// finer period is pending when it starts after the newest rolled one, as
// that writer's rollups assumed. Its accounts count as seen at its newest
// period, so that those without rows are dropped in their time.
constexpr char kMigrate0[] = R"(
ALTER TABLE accounts ADD COLUMN last INTEGER;
INSERT OR REPLACE INTO written SELECT 0, t, row_number() OVER (ORDER BY t),
  t >= coalesce((SELECT max(t + dur) FROM periods WHERE res = 1), 0) FROM periods WHERE res = 0;
UPDATE accounts SET last = (SELECT max(t) FROM periods);
INSERT OR REPLACE INTO meta VALUES('seq', (SELECT count(*) FROM periods WHERE res = 0)),
  ('written', coalesce((SELECT max(t + dur) FROM periods WHERE res = 0), 0));
)";

// At every start of the writer: periods an older writer added (one run
// back on a downgraded node) are taken into the order as the oldest, those
// it dropped are forgotten.
constexpr char kReconcile[] = R"(
INSERT OR IGNORE INTO written SELECT 0, t, 0,
  t >= coalesce((SELECT max(t + dur) FROM periods WHERE res = 1), 0) FROM periods WHERE res = 0;
INSERT OR IGNORE INTO written SELECT 1, t, 0,
  t >= coalesce((SELECT max(t + dur) FROM periods WHERE res = 2), 0) FROM periods WHERE res = 1;
DELETE FROM written WHERE NOT EXISTS (SELECT 1 FROM periods p WHERE p.res = written.res AND p.t = written.t);
)";

// One table per resolution, keyed by time first: a cycle's rows go to the
// end of the tree, which keeps its pages full, and the oldest rows (the
// first to go) free whole pages.
std::string TableSchema(const char* name) {
  std::string n(name);
  return "CREATE TABLE IF NOT EXISTS " + n + "(t INTEGER, a INTEGER, u BLOB NOT NULL, f BLOB, PRIMARY KEY(t, a))" +
         " WITHOUT ROWID; CREATE INDEX IF NOT EXISTS " + n + "_f ON " + n + "(t, a, f) WHERE f IS NOT NULL;";
}

constexpr int64_t kPage = 4096;

int64_t FileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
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
  impl->path = path;
  // A small page cache: the daemon's memory stays small, and a cycle's
  // writes go to the end of each tree. The main file gets the bound less
  // the log's share; a log reset truncates it to half its share.
  std::string setup = "PRAGMA busy_timeout=2000; PRAGMA cache_size=-256; PRAGMA journal_mode=WAL;"
                      " PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=" +
                      std::to_string(keep.walBytes / 2) +
                      "; PRAGMA max_page_count=" + std::to_string(impl->MaxPages()) + ";";
  if (create) setup += " PRAGMA page_size=4096;";
  base::Status done = impl->db->Exec(setup);
  if (done && create) done = impl->Schema();
  if (done) done = impl->Prepare(create);
  if (done && create) done = impl->LoadMeta();
  if (!done) {
    *code = impl->db->LastCode();
    return base::FailWrap(path, done.error());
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

int64_t History::Impl::MaxPages() const { return std::max<int64_t>((keep.maxBytes - keep.walBytes) / kPage, 16); }

base::Result<int64_t> History::Impl::Int(const std::string& sql) {
  auto q = db->Prepare(sql);
  if (!q) return std::unexpected(q.error());
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

base::Status History::Impl::Schema() {
  auto version = Int("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version == kHistorySchema) {
    if (auto s = db->Exec(std::string("BEGIN IMMEDIATE;") + kNodeSchema + kReconcile + "COMMIT;"); !s) {
      (void)db->Exec("ROLLBACK");
      return base::FailWrap("schema", s.error());
    }
    return base::Ok();
  }
  if (*version > kHistorySchema)
    return base::Fail("schema version " + std::to_string(*version) + " is newer than this agent's (" +
                      std::to_string(kHistorySchema) + ")");
  auto old = Int("SELECT count(*) FROM sqlite_master WHERE name = 'accounts'");
  if (!old) return std::unexpected(old.error());
  std::string sql = "BEGIN IMMEDIATE;";
  sql += kSchema;
  for (const char* t : kTables) sql += TableSchema(t);
  sql += kWriterSchema;
  sql += kNodeSchema;
  if (*old) sql += std::string(kMigrate0) + kReconcile;
  sql += "PRAGMA user_version=" + std::to_string(kHistorySchema) + "; COMMIT;";
  if (auto s = db->Exec(sql); !s) {
    (void)db->Exec("ROLLBACK");
    return base::FailWrap("schema", s.error());
  }
  return base::Ok();
}

base::Status History::Impl::Prepare(bool writer) {
  auto prep = [&](Stmt& s, const std::string& sql) -> base::Status {
    auto p = db->Prepare(sql);
    if (!p) return std::unexpected(p.error());
    s = std::move(*p);
    return base::Ok();
  };
  if (auto s = prep(accountID, "SELECT id FROM accounts WHERE name = ?1"); !s) return s;
  if (!writer) return base::Ok();  // a file of an older writer lacks the writer's tables
  for (int r = 0; r < kResCount; r++) {
    const std::string t = kTables[r];
    if (auto s = prep(insertRow[r], "INSERT OR REPLACE INTO " + t + " VALUES(?1, ?2, ?3, ?4)"); !s) return s;
    if (auto s = prep(readRow[r], "SELECT u, f FROM " + t + " WHERE t = ?1 AND a = ?2"); !s) return s;
  }
  for (auto [stmt, sql] : std::initializer_list<std::pair<Stmt*, const char*>>{
           {&insertPeriod, "INSERT OR REPLACE INTO periods VALUES(?1, ?2, ?3)"},
           {&insertWritten, "INSERT OR REPLACE INTO written VALUES(?1, ?2, ?3, ?4)"},
           {&periodExists, "SELECT 1 FROM periods WHERE res = ?1 AND t = ?2"},
           {&insertAccount, "INSERT OR IGNORE INTO accounts(name, last) VALUES(?1, ?2)"},
           {&accountRow, "SELECT id, coalesce(last, 0) FROM accounts WHERE name = ?1"},
           {&touchAccount, "UPDATE accounts SET last = ?2 WHERE id = ?1"},
           {&insertLimits, "INSERT OR REPLACE INTO limits VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
           {&lastLimits,
            "SELECT cpu, mem_mb, tasks, io_mbps, iops, ep FROM limits WHERE a = ?1 ORDER BY t DESC LIMIT 1"},
           {&pageCount, "PRAGMA page_count"},
           {&freeCount, "PRAGMA freelist_count"},
       })
    if (auto s = prep(*stmt, sql); !s) return s;
  return base::Ok();
}

base::Status History::Impl::LoadMeta() {
  auto q = db->Prepare("SELECT k, v FROM meta");
  if (!q) return std::unexpected(q.error());
  seq = lastWrite = dropped = droppedAt = 0;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return base::Ok();
    const std::string_view k = q->Text(0);
    int64_t* field = k == "seq"          ? &seq
                     : k == "written"    ? &lastWrite
                     : k == "dropped"    ? &dropped
                     : k == "dropped_at" ? &droppedAt
                                         : nullptr;
    if (field) *field = q->Int(1);
  }
}

base::Status History::Impl::SaveMeta() {
  return db->Exec("INSERT OR REPLACE INTO meta VALUES('seq', " + std::to_string(seq) + "), ('written', " +
                  std::to_string(lastWrite) + "), ('dropped', " + std::to_string(dropped) + "), ('dropped_at', " +
                  std::to_string(droppedAt) + "), ('bound', " + std::to_string(keep.maxBytes) + ")");
}

namespace {

// An account's last time is stored again once it is this old (6 hours, less
// under a short retention), plus a share of it by id, so that a node's
// accounts do not all come due in the same cycle; an account is dropped
// when even twice that lag cannot hide a row newer than the oldest period
// kept.
int64_t TouchSeconds(const Retention& keep) { return std::clamp<int64_t>(keep.hourSeconds / 8, 60, 6 * 3600); }
// The writer forgets names it has not written for this many windows.
constexpr int64_t kForgetWindows = 1440;

}  // namespace

base::Result<History::Impl::Known*> History::Impl::Account(const std::string& name, int64_t start) {
  auto it = known.find(name);
  if (it == known.end()) {
    if (auto s = insertAccount.Bind(1, name).Bind(2, start).Run(); !s) return std::unexpected(s.error());
    accountRow.Bind(1, name);
    auto row = accountRow.Step();
    if (!row || !*row) {
      accountRow.Reset();
      return base::Fail("account id of " + name + ": " + (row ? "missing" : row.error().message()));
    }
    Known k;
    k.id = accountRow.Int(0);
    k.stored = accountRow.Int(1);
    accountRow.Reset();
    lastLimits.Bind(1, k.id);
    if (auto l = lastLimits.Step(); l && *l) {
      k.hasLimits = true;
      k.limits = {lastLimits.Int(0), lastLimits.Int(1), lastLimits.Int(2),
                  lastLimits.Int(3), lastLimits.Int(4), lastLimits.Int(5)};
    }
    lastLimits.Reset();
    it = known.emplace(name, k).first;
  }
  Known& k = it->second;
  k.seenSeq = seq;
  const int64_t touch = TouchSeconds(keep);
  if (start - k.stored >= touch + (k.id & 0x7fffffff) % touch) {
    if (auto s = touchAccount.Bind(1, k.id).Bind(2, start).Run(); !s) return std::unexpected(s.error());
    k.stored = start;
  }
  return &k;
}

base::Status History::Impl::Prune() {
  auto oldest = Int("SELECT coalesce(min(t), 0) FROM periods");
  if (!oldest) return std::unexpected(oldest.error());
  const std::string before = std::to_string(*oldest - 2 * TouchSeconds(keep) - 3600);
  auto q = db->Prepare("SELECT id FROM accounts WHERE coalesce(last, 0) < " + before);
  if (!q) return std::unexpected(q.error());
  std::unordered_set<int64_t> gone;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    gone.insert(q->Int(0));
  }
  if (!gone.empty()) {
    if (auto s = db->Exec("DELETE FROM accounts WHERE coalesce(last, 0) < " + before +
                          "; DELETE FROM limits WHERE a NOT IN (SELECT id FROM accounts)"
                          "; DELETE FROM detail WHERE a NOT IN (SELECT id FROM accounts)");
        !s)
      return s;
  }
  std::erase_if(known,
                [&](const auto& e) { return gone.contains(e.second.id) || seq - e.second.seenSeq > kForgetWindows; });
  return base::Ok();
}

base::Status History::Impl::Insert(const records::Window& w,
                                   const std::unordered_map<std::string, records::Limits>& limits) {
  int64_t start = w.Start.sec;
  const int64_t end = std::max(w.End.sec, start);
  // A window that would start in the same second as one kept (a clock
  // stepped back to it) starts in the next free one: both stay whole, and
  // neither is rolled up twice.
  for (int i = 0; i < 3600; i++) {
    periodExists.Bind(1, 0).Bind(2, start);
    auto row = periodExists.Step();
    periodExists.Reset();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    start++;
  }
  seq++;
  for (const auto& [name, stat] : w.Accounts) {
    auto k = Account(name, start);
    if (!k) return std::unexpected(k.error());
    if (auto l = limits.find(name); l != limits.end() && (!(*k)->hasLimits || (*k)->limits != l->second)) {
      const records::Limits& x = l->second;
      auto s = insertLimits.Bind(1, (*k)->id)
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
    auto s = insertRow[0]
                 .Bind(1, start)
                 .Bind(2, (*k)->id)
                 .BindBlob(3, EncodeUsage(stat))
                 .BindBlob(4, EncodeFaults(stat.Faults))
                 .Run();
    if (!s) return s;
  }
  if (auto s = insertPeriod.Bind(1, 0).Bind(2, start).Bind(3, std::max(end, start) - start).Run(); !s) return s;
  return insertWritten.Bind(1, 0).Bind(2, start).Bind(3, seq).Bind(4, kWaiting).Run();
}

base::Result<int64_t> History::Impl::UsedPages() {
  auto pages = pageCount.Step();
  const int64_t n = pages && *pages ? pageCount.Int(0) : 0;
  pageCount.Reset();
  if (!pages) return std::unexpected(pages.error());
  auto free = freeCount.Step();
  const int64_t f = free && *free ? freeCount.Int(0) : 0;
  freeCount.Reset();
  if (!free) return std::unexpected(free.error());
  return n - f;
}

base::Status History::Write(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits) {
  Impl& m = *impl_;
  const int64_t start = w.Start.sec, end = std::max(w.End.sec, w.Start.sec);
  // The room a cycle is given before it writes: the most a recent cycle
  // took (a rollup's cycle takes more), and no less than its rows could.
  int64_t need = static_cast<int64_t>(w.Accounts.size()) * 3 * 48 / kPage + 16;
  for (int64_t g : m.growth) need = std::max(need, g + g / 4);
  int64_t before = 0;
  int64_t others = 0;  // pages the node's figures (WriteExtra) added since the last cycle
  auto body = [&](int64_t room) -> base::Status {
    if (auto used = m.UsedPages(); used && m.usedAtCommit > 0) others = std::max<int64_t>(*used - m.usedAtCommit, 0);
    if (!m.roundsLoaded)
      if (auto s = m.LoadRounds(); !s) return s;
    if (auto s = m.Expire(end, end - start); !s) return s;
    const int64_t dropped = m.dropped;
    if (auto s = m.MakeRoom(room); !s) return s;
    if (m.dropped != dropped) m.droppedAt = end;
    auto used = m.UsedPages();
    if (!used) return std::unexpected(used.error());
    before = *used;
    if (auto s = m.Insert(w, limits); !s) return s;
    // One rollup a cycle at most: an hour closes as its last 5-minute
    // period does, and rolling both at once would double that cycle's cost.
    auto five = m.Rollup(Res::kFive, end, end - start);
    if (!five) return std::unexpected(five.error());
    // (Deferred four cycles at most: with windows of 5 minutes or more
    // every cycle rolls a 5-minute period.)
    const bool defer = *five && m.deferred < 4;
    m.deferred = defer ? m.deferred + 1 : 0;
    if (!defer) {
      auto hour = m.Rollup(Res::kHour, end, end - start);
      if (!hour) return std::unexpected(hour.error());
    }
    if (m.seq % 60 == 0)
      if (auto s = m.Prune(); !s) return s;
    m.lastWrite = end;
    return m.SaveMeta();
  };
  // The cache may name rows, the counters and rounds count cycles, that
  // were rolled back.
  auto forget = [&] {
    m.known.clear();
    for (auto& r : m.rounds) r = Impl::Round{};
    m.roundsLoaded = false;
    (void)m.LoadMeta();
  };
  base::Status st;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (auto s = m.db->Exec("BEGIN IMMEDIATE"); !s) return s;
    st = body(attempt == 0 ? need : 4 * need + 64);
    if (st) {
      auto used = m.UsedPages();
      if (used) {
        if (m.growth.size() < 128) m.growth.resize(128);
        m.growth[m.growthAt++ % m.growth.size()] = *used - before + others;
      }
      if (st = m.db->Exec("COMMIT"); st) {
        if (used) m.usedAtCommit = *used;
        break;
      }
    }
    // Full after all (the estimate fell short, or the disk is full): the
    // next attempt makes more room first.
    const int code = m.db->LastCode();
    m.broken = Damaged(code);
    (void)m.db->Exec("ROLLBACK");
    forget();
    if (code != SQLITE_FULL) return st;
  }
  if (!st) return st;
  m.Checkpoint();
  return base::Ok();
}

// SQLite copies the write-ahead log back into the file at the commit that
// fills it past 1,000 pages, whatever else that cycle did. Here it is
// copied in smaller steps, an eighth of the log's share at a time: a
// checkpoint costs in proportion to the pages it copies, and most cycles
// of a large node roll something up.
void History::Impl::Checkpoint() {
  const int64_t frames = keep.walBytes / (kPage + 24);
  if (walFrames >= frames / 8)
    // Passive: a reader in the middle of a command keeps its snapshot; what
    // it still needs is copied at a later cycle, and the next write starts
    // the log over (cut to half its share).
    (void)sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // A log that passed half its share grew while a reader held a snapshot:
  // copied back and truncated as soon as no reader needs it. Never waited
  // for: the reader may hold it for minutes, and sampling must go on.
  if (FileSize(path + "-wal") > keep.walBytes / 2) {
    sqlite3_busy_timeout(db->raw(), 0);
    if (sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
      walFrames = 0;
    sqlite3_busy_timeout(db->raw(), 2000);
  }
}

base::Result<HistoryState> History::State() {
  HistoryState s;
  s.bytes = FileSize(impl_->path) + FileSize(impl_->path + "-wal");
  s.maxBytes = kHistoryMaxBytes;
  auto q = impl_->db->Prepare("SELECT k, v FROM meta");
  if (!q) {
    // An older writer's file: no counters, its newest window tells.
    auto end = impl_->NewestEnd(Res::kWindow);
    if (!end) return std::unexpected(end.error());
    s.lastWrite = *end;
    return s;
  }
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return s;
    const std::string_view k = q->Text(0);
    const int64_t v = q->Int(1);
    if (k == "written") s.lastWrite = v;
    if (k == "dropped") s.dropped = v;
    if (k == "dropped_at") s.droppedAt = v;
    if (k == "bound") s.maxBytes = v;
  }
}

}  // namespace store
