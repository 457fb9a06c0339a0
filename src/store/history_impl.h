// The history's connection and statements, shared by its writer and
// readers (history.cc, history_read.cc).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/history.h"
#include "store/sqlite.h"

namespace store {

// The table of each resolution.
inline constexpr std::array<const char*, kResCount> kTables = {"windows", "five", "hour"};

inline const char* Table(Res r) { return kTables[static_cast<size_t>(r)]; }

struct History::Impl {
  std::unique_ptr<Db> db;
  Retention keep;
  bool broken = false;
  bool deferred = false;  // the last write left the hourly rollup for this one
  // Known accounts: name -> id and the limits last stored. Filled as the
  // writer meets them.
  struct Known {
    int64_t id = 0;
    bool hasLimits = false;
    report::Limits limits;
  };
  std::unordered_map<std::string, Known> known;
  Stmt insertRow[kResCount];
  Stmt insertPeriod, insertAccount, accountID, insertLimits, lastLimits;

  base::Status Prepare();
  base::Result<Known*> Account(const std::string& name);
  // Whether it wrote a period.
  base::Result<bool> Rollup(Res to, int64_t end);
  base::Status Expire(int64_t end);
  // The end of the newest period of r, 0 when none.
  base::Result<int64_t> NewestEnd(Res r);
};

}  // namespace store
