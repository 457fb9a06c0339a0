/*
 * Wraps SQLite's C calls so that failures come back as values: Open yields a Db, Prepare yields a
 * Stmt on it. A caller binds parameters, then either loops on Step, reading columns while it
 * returns true, or calls Run. After a finished Step loop the caller resets the statement before
 * binding again.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

namespace store {

namespace {

base::Error StmtErr(sqlite3_stmt* s) {
  sqlite3* db = sqlite3_db_handle(s);
  return base::Error(sqlite3_errmsg(db));
}

}  // namespace

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_.get(), i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not last until Step.
  sqlite3_bind_text(s_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  if (bytes.empty())
    sqlite3_bind_null(s_.get(), i);
  else
    sqlite3_bind_blob(s_.get(), i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before Reset, whose calls on the same connection can replace the message.
  base::Error e = StmtErr(s_.get());
  Reset();
  return std::unexpected(e);
}

base::Status Stmt::Run() {
  auto r = Step();
  Reset();
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

void Stmt::Reset() {
  sqlite3_reset(s_.get());
  // sqlite3_reset keeps bindings; clearing them makes a parameter left unbound next time NULL, not
  // the previous run's value.
  sqlite3_clear_bindings(s_.get());
}

// The view points into SQLite's memory and ends with the next Step or Reset. NULL and a
// zero-length blob both read as empty; Null tells them apart.
std::string_view Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_.get(), col);
  int n = sqlite3_column_bytes(s_.get(), col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::string_view Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_.get(), col);
  int n = sqlite3_column_bytes(s_.get(), col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path, bool create) {
  if (create) {
    // Made here with mode 0600 before SQLite opens it: the history names
    // the node's accounts. SQLite's -wal and -shm files take the same mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error when `create` is false. NOMUTEX means
  // two threads must not use the connection or its statements at once.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and must be closed; the
    // text is copied first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(base::Error("open " + path + ": " + msg));
  }
  return std::unique_ptr<Db>(new Db(db));
}

// With close_v2, a Stmt that outlives its Db keeps the connection alive until it is finalized.
Db::~Db() { sqlite3_close_v2(db_); }

base::Error Db::Err(std::string_view what) const {
  std::string m(what);
  m += ": ";
  m += sqlite3_errmsg(db_);
  return base::Error(std::move(m));
}

base::Status Db::Exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(Err("sql"));
  return base::Ok();
}

base::Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so sql needs no terminating NUL; only its first statement is compiled.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK)
    return std::unexpected(Err("prepare"));
  return Stmt(s);
}

}  // namespace store
