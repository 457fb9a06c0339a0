// The usage history "lve-history.db" in the state directory: an SQLite
// database (WAL, mode 0600) that the daemon writes once per report cycle
// from the window it has just closed, and the history and faults commands
// read.
//
// Three resolutions, each a table of one row per account and period:
//   windows  the report windows themselves: the newest windowRows of them,
//            and of those no more than windowSeconds of windows (counted by
//            their own lengths, newest first);
//   five     5-minute rollups, the last 3 days;
//   hour     hourly rollups, the last 45 days.
// A rollup is written when its period has closed, from the finer table:
// averages are means weighted by the sample count, maxima the maximum,
// fault counts and samples the sum (saturating). A reader stitches the
// tables (coarse for the old part of a span, finer for the part not rolled
// up yet), so sums over a span are exact whatever the resolution.
//
// The writer keeps its own order apart from the clock: every window gets a
// sequence number, and every finer period stays marked pending until it is
// rolled up. The window retention counts by that order, and what a rollup
// takes is what is pending, so a clock stepped back or forward neither
// deletes what was written in between nor skips it: a period written twice
// (before and after a step) is merged, and a window that would start in the
// same second as one already kept starts a second later.
//
// Bounded: the main file and its write-ahead log together stay within
// maxBytes. Before the rows of a cycle go in, the writer expires what is
// past its retention and, if the file would still pass its share, drops
// the oldest rolled-up rows, the finest resolution first (windows, then
// 5-minute periods, then hours), so that a full history goes on recording
// its newest windows. The log is copied back and truncated when it passes
// its share (a reader holding a snapshot defers that to a later cycle).
// Account names without rows are dropped with their limits.
//
// Schema version (PRAGMA user_version) kHistorySchema; a file of version 0
// (before the writer kept its order) is brought up to date in place by the
// writer; the readers read either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "store/paths.h"

namespace sampler {
struct AccountDetail;
struct WindowExtra;
}  // namespace sampler

namespace store {

class Db;
struct NodePeriod;
class Stmt;

enum class Res { kWindow = 0, kFive = 1, kHour = 2 };
inline constexpr int kResCount = 3;
// Period length of a rollup resolution, in seconds (windows vary: 0).
int64_t ResSeconds(Res r);
const char* ResName(Res r);  // "window", "5m", "1h"

inline constexpr int64_t kHistoryMaxBytes = 256ll << 20;
inline constexpr int kHistorySchema = 1;

struct Retention {
  int64_t windowRows = 360;             // newest report windows kept...
  int64_t windowSeconds = 6 * 3600;     // ...and no more than this of them
  int64_t fiveSeconds = 3 * 86400;      // 5-minute rollups
  int64_t hourSeconds = 45 * 86400;     // hourly rollups
  int64_t maxBytes = kHistoryMaxBytes;  // the main file and its WAL together
  int64_t walBytes = 8ll << 20;         // the WAL's share of maxBytes
  // A rollup over more accounts than this is spread over the cycles of the
  // period (at most 4 slices), so that no cycle pays for a whole hour.
  int64_t sliceAccounts = 250;
};

// One account over one period [t, t+dur).
struct Point {
  int64_t t = 0;
  int64_t dur = 0;
  records::Stat stat;
  bool operator==(const Point&) const = default;
};

// Folds b into a: sample-weighted mean of the averages, maximum of the
// maxima, sums of faults and samples (saturating at INT64_MAX: counts come
// from files and controllers); the period grows to cover both.
void Merge(Point& a, const Point& b);

// a + b, held at INT64_MAX or INT64_MIN instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b);

// The limits in effect from time t on.
struct LimitsFrom {
  int64_t t = 0;
  records::Limits limits;
};

// A period of one account with faults, for the summary.
struct FaultPoint {
  std::string account;
  int64_t t = 0, dur = 0;
  records::Faults faults;
};

// The history's health, for doctor and the metrics.
struct HistoryState {
  int64_t bytes = 0;      // the file and its WAL now
  int64_t maxBytes = 0;   // their bound (the writer's)
  int64_t lastWrite = 0;  // end of the last window written, 0 before the first
  int64_t dropped = 0;    // rows dropped to make room, since the file began
  int64_t droppedAt = 0;  // end of the window whose write last dropped some
  bool operator==(const HistoryState&) const = default;
};

// The writer (the daemon) and the readers (the commands) of one file.
class History {
 public:
  // Opens the file, creating it (and its tables) when `create`; a missing
  // file without `create` fails with errno ENOENT.
  // With `create`, a file that is not a database (or a damaged one) is set
  // aside as PATH.broken and a new one begins; *setAside then tells.
  static base::Result<std::unique_ptr<History>> Open(const std::string& path, bool create, const Retention& keep = {},
                                                     bool* setAside = nullptr);
  ~History();

  // One transaction: the expired rows (and, when the file is near its
  // bound, the oldest rolled-up ones), the window's rows, the limits of
  // accounts whose limits changed, the rollups of periods the window
  // closes. A cycle that finds the file full after all makes more room and
  // tries once more.
  base::Status Write(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits);
  // After a failed write: the file is damaged, and the writer should set
  // it aside and begin anew (SetAside).
  bool Broken() const;

  // The oldest period start and the newest period end in a resolution's
  // table; {0, 0} when it is empty.
  base::Result<std::pair<int64_t, int64_t>> Coverage(Res r);
  // Whether the account has ever been written.
  base::Result<bool> Known(const std::string& account);
  // The account's periods that start in [from, to), stitched: `r` where it
  // is rolled up, finer tables after. Oldest first.
  base::Result<std::vector<Point>> Points(const std::string& account, Res r, int64_t from, int64_t to);
  // Every period with faults in [from, to), stitched the same way, oldest
  // first, handed to fn one by one (a month of a busy node is a lot of them).
  base::Status Faults(Res r, int64_t from, int64_t to, const std::function<void(const FaultPoint&)>& fn);
  // The account's limit changes, oldest first.
  base::Result<std::vector<LimitsFrom>> Limits(const std::string& account);
  // Size, bound, last write and rows dropped (a file of an older writer
  // knows only its last window).
  base::Result<HistoryState> State();

  // What a window carries beside its record, in tables of their own
  // (history_node.h): the node's figures and the accounts' throttling.
  // Rolls up the 5-minute periods and hours the window closes and expires
  // with the usage tables' retention. One transaction.
  base::Status WriteExtra(int64_t start, int64_t end, const sampler::WindowExtra& x);
  // The finest period of the node's figures that holds time t; nullopt when
  // none does (or the file predates them).
  base::Result<std::optional<NodePeriod>> NodeAt(int64_t t);
  // The newest report window of the node's figures; nullopt when none.
  base::Result<std::optional<NodePeriod>> LastNode();
  // The account's throttling and reclaim in one period (zero when none was
  // stored).
  base::Result<sampler::AccountDetail> DetailIn(const std::string& account, Res r, int64_t t);

  // Microseconds each account waited for CPU quota in the periods of r that
  // start in [from, to), by name (accounts never throttled left out).
  base::Result<std::unordered_map<std::string, uint64_t>> Throttled(Res r, int64_t from, int64_t to);

  struct Impl;  // the connection and statements (history_impl.h)

 private:
  static base::Result<std::unique_ptr<History>> OpenOnce(const std::string& path, bool create, const Retention& keep,
                                                         int* code);
  explicit History(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Renames a damaged file to PATH.broken (replacing an older one) and
// removes its -wal and -shm files.
base::Status SetAside(const std::string& path);

// The blob forms of a row: usage (samples, avg and max) and faults (empty
// when there are none).
std::string EncodeUsage(const records::Stat& s);
std::string EncodeFaults(const records::Faults& f);
bool DecodeUsage(std::string_view b, records::Stat* s);
bool DecodeFaults(std::string_view b, records::Faults* f);

}  // namespace store
