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
  // A rollup spread over cycles on a large node: the finer periods in
  // [from, last) are rolled slice by slice, each slice a range of account
  // ids; the last slice marks the periods rolled, so that until then the
  // readers and the retention see only the finer rows.
  struct Round {
    bool open = false;
    int64_t from = 0, last = 0;
    int64_t step = 0, lo = 0;  // ids per slice; the first id of the next slice
    int64_t slice = 0, slices = 1;
  };
  Round rounds[kResCount];
  // Set by each cycle's Rollup(to): the table of `to` holds every period
  // before this one whole (the hourly rollup reads the 5-minute table).
  int64_t wholeTo[kResCount] = {};
  int walFrames = 0;  // in the write-ahead log after the last commit
  // Known accounts: name -> id and the limits last stored. Filled as the
  // writer meets them.
  struct Known {
    int64_t id = 0;
    bool hasLimits = false;
    records::Limits limits;
  };
  std::unordered_map<std::string, Known> known;
  Stmt insertRow[kResCount];
  Stmt insertPeriod, insertAccount, accountID, insertLimits, lastLimits;

  base::Status Prepare();
  base::Result<Known*> Account(const std::string& name);
  // Rolls one slice of the closed periods of `to` (those that end at or
  // before `end`, and that the finer table holds complete) up from the
  // finer table; `window` is the length of this cycle's window. Whether it
  // did any work.
  base::Result<bool> Rollup(Res to, int64_t end, int64_t window);
  base::Status rollSlice(Res to, int64_t from, int64_t last, int64_t lo, int64_t hi);
  base::Status markRolled(Res to, int64_t from, int64_t last);
  // The number of slices of a round over accounts up to id maxID.
  int64_t Slices(Res to, int64_t window, int64_t maxID) const;
  // Copies the write-ahead log back into the file when it is due.
  void Checkpoint(bool rolled);
  base::Status Expire(int64_t end);
  // The end of the newest period of r, 0 when none.
  base::Result<int64_t> NewestEnd(Res r);
};

}  // namespace store
