// A thin owner of an SQLite connection and its prepared statements: errors
// as values with SQLite's own message, statements reset after each use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s, &sqlite3_finalize) {}
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, std::string_view text);
  // A blob, or NULL when empty.
  Stmt& BindBlob(int i, std::string_view bytes);
  // One step: true while a row is there, false when done.
  base::Result<bool> Step();
  // Runs to completion (a statement without rows) and resets.
  base::Status Run();
  void Reset();
  int64_t Int(int col) const { return sqlite3_column_int64(s_.get(), col); }
  std::string_view Blob(int col) const;
  std::string_view Text(int col) const;
  bool Null(int col) const { return sqlite3_column_type(s_.get(), col) == SQLITE_NULL; }

 private:
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s_{nullptr, &sqlite3_finalize};
};

class Db {
 public:
  // Opens path read-write; `create` makes a missing file (mode 0600).
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path, bool create);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  base::Status Exec(const std::string& sql);
  base::Result<Stmt> Prepare(std::string_view sql);
  // SQLite's result code of the last failure (SQLITE_FULL, SQLITE_CORRUPT...).
  int LastCode() const { return sqlite3_extended_errcode(db_) & 0xff; }
  base::Error Err(std::string_view what) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace store
