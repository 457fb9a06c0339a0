// The history's connection and statements, shared by its writer and
// readers (history.cc, history_read.cc, history_rollup.cc).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/history.h"
#include "store/sqlite.h"

namespace store {

// The table of each resolution.
inline constexpr std::array<const char*, kResCount> kTables = {"windows", "five", "hour"};

inline const char* Table(Res r) { return kTables[static_cast<size_t>(r)]; }

// The states of a finer period in the writer's table `written`.
enum Pending : int64_t {
  kRolled = 0,   // in the next resolution
  kWaiting = 1,  // not yet
  kInRound = 2,  // taken by the open round of the next resolution
};

struct History::Impl {
  std::unique_ptr<Db> db;
  std::string path;
  Retention keep;
  bool broken = false;
  int deferred = 0;  // cycles in a row that left the hourly rollup to a later one
  // A rollup, spread over cycles on a large node: the finer periods marked
  // kInRound are rolled slice by slice, each slice the next `per` account
  // ids from `lo`; the last slice marks the periods rolled, so that until
  // then the readers and the retention see only the finer rows. Kept in
  // the table `rounds` with the cycle that changed it: a restart goes on
  // where the last committed cycle left it, and no row is rolled twice.
  struct Round {
    bool open = false;
    int64_t last = 0;  // the periods of `to` before this one are closed
    int64_t lo = 0, per = 0;
    int64_t slice = 0, slices = 1;
  };
  Round rounds[kResCount];
  bool roundsLoaded = false;
  // The writer's counters (the table `meta`), loaded at open.
  int64_t seq = 0;  // windows written
  int64_t lastWrite = 0, dropped = 0, droppedAt = 0;
  int walFrames = 0;  // in the write-ahead log after the last commit
  // Pages a cycle added, the most of the recent cycles: the room the next
  // one is given before it writes.
  std::vector<int64_t> growth;
  size_t growthAt = 0;
  int64_t usedAtCommit = 0;  // pages in use after the last cycle
  // Known accounts: name -> id, the limits last stored, the window last
  // written (seq) and the time stored as the account's last (accounts.last).
  // Filled as the writer meets them, emptied of those not seen for a day.
  struct Known {
    int64_t id = 0;
    bool hasLimits = false;
    records::Limits limits;
    int64_t seenSeq = 0;
    int64_t stored = 0;
  };
  std::unordered_map<std::string, Known> known;
  Stmt insertRow[kResCount], readRow[kResCount];
  Stmt insertPeriod, insertWritten, insertAccount, accountID, accountRow, touchAccount, insertLimits, lastLimits;
  Stmt periodExists, pageCount, freeCount;

  base::Status Prepare(bool writer);
  // Creates the tables of a new file, or brings an older one up to date.
  base::Status Schema();
  base::Status LoadMeta();
  base::Status SaveMeta();
  base::Status LoadRounds();
  base::Status SaveRound(Res to);
  base::Result<Known*> Account(const std::string& name, int64_t start);
  // The window's rows, the limits that changed, its period.
  base::Status Insert(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits);
  // Rolls one slice of the closed periods of `to` (those that start before
  // the period `end` falls in) up from the finer table; `window` is the
  // length of this cycle's window. Whether it did any work.
  base::Result<bool> Rollup(Res to, int64_t end, int64_t window);
  base::Status startRound(Res to, int64_t end, int64_t window, bool* started);
  base::Status rollSlice(Res to, int64_t lo, int64_t hi);
  base::Status markRolled(Res to);
  // Folds p into the row (t, a) of r: a merge when there is one.
  base::Status mergeRow(Res r, int64_t t, int64_t a, const Point& p, bool existing);
  // The number of slices of a round over `accounts` accounts.
  int64_t Slices(Res to, int64_t window, int64_t accounts) const;
  // Copies the write-ahead log back into the file when it is due, and
  // truncates it when it passed its share of the bound.
  void Checkpoint();
  base::Status Expire(int64_t end, int64_t dur);
  // Drops the oldest rolled-up rows, finest first, until `need` pages fit
  // below the file's share of the bound.
  base::Status MakeRoom(int64_t need);
  base::Result<int64_t> UsedPages();
  int64_t MaxPages() const;
  // Account names without rows left, with their limits.
  base::Status Prune();
  // The end of the newest period of r, 0 when none.
  base::Result<int64_t> NewestEnd(Res r);
  // Runs a query of one integer (0 when it gives no row or NULL).
  base::Result<int64_t> Int(const std::string& sql);
};

}  // namespace store
