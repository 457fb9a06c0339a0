#include "store/history_export.h"

#include <expected>
#include <memory>

#include "store/sqlite.h"

namespace store {

base::Result<std::vector<std::string>> HistoryAccounts(const std::string& path) {
  auto db = Db::Open(path, false);
  if (!db) return std::unexpected(db.error());
  // A writer may hold the file: wait for it as the other readers do.
  sqlite3_busy_timeout((*db)->raw(), 2000);
  auto q = (*db)->Prepare("SELECT name FROM accounts ORDER BY name");
  if (!q) return std::unexpected(q.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    names.emplace_back(q->Text(0));
  }
}

}  // namespace store
