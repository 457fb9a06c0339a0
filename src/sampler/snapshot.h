// Fault snapshots: what an account was running when a sample found it at a
// limit. The sampler takes at most one per account and fault class a
// minute, from the stat lines its entry-process count reads anyway; the daemon appends them to a
// file in the state directory and the `faults` command prints them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cgroup/cgroup.h"
#include "records/records.h"

namespace sampler {

// Seconds between two snapshots of one account for one fault class.
inline constexpr double kSnapshotSpacing = 60;
inline constexpr size_t kSnapshotProcs = 10;  // processes listed
inline constexpr size_t kSnapshotCmd = 256;   // bytes of a command line kept

struct SnapProc {
  int64_t PID = 0;
  std::string Cmd{};  // arguments joined by spaces, cut to kSnapshotCmd bytes; "[comm]" when empty
  double CPU = 0;     // percent of one CPU over the interval, one decimal
  // No reading of this process at the previous sample (the account was not
  // being watched, or the process moved in): CPU is its average since it
  // started. A process started within the interval is measured exactly.
  bool SinceStart = false;
  uint64_t RSS = 0;     // resident memory, bytes
  std::string State{};  // the kernel's state letter: R, S, D, Z, ...
  bool operator==(const SnapProc&) const = default;
};

struct Snapshot {
  base::Time At{};  // the sample's time
  std::string Account{};
  int64_t UID = 0;
  records::Faults Faults{};  // this sample's faults (at least one is set)
  records::Usage Usage{};    // this sample's usage
  records::Limits Limits{};  // the desired limits
  double Interval = 0;       // seconds since the previous sample
  // CPU throttling over the interval: time spent throttled (throttled_usec
  // growth) and the share of enforcement periods that ended throttled,
  // percent with one decimal (0 when no period ran).
  uint64_t ThrottledUsec = 0;
  double ThrottledPct = 0;
  std::vector<SnapProc> Procs{};  // most CPU first, ties by resident memory
};

// The fault classes in the order of records::kFaultClasses.
inline constexpr size_t kFaultClasses = records::kFaultClasses.size();
std::array<int64_t, kFaultClasses> ClassCounts(const records::Faults& f);

// When each fault class of one account last had a snapshot.
using ClassTimes = std::array<std::optional<base::Time>, kFaultClasses>;

// Whether a sample with faults f at `now` takes a snapshot: some class of f
// has none within spacing seconds. When it does, every class of f is marked
// with `now`, so that no class appears in more than one snapshot a spacing.
bool SnapshotDue(const records::Faults& f, const base::Time& now, double spacing, ClassTimes* last);

// CPU throttling between two readings of cpu.stat.
struct Throttled {
  uint64_t usec = 0;  // time throttled
  double pct = 0;     // share of periods throttled, percent with one decimal
};
Throttled Throttling(const cgroup::Counters& prev, const cgroup::Counters& cur);

// The figures of one process's stat line that a snapshot uses.
struct ProcFigures {
  int64_t pid = 0;
  char state = '?';
  uint64_t ticks = 0;  // utime + stime, clock ticks
  uint64_t start = 0;  // starttime, clock ticks after boot
  uint64_t rssPages = 0;
};

// One process's CPU ticks at a sample, kept for the next one.
struct PidTicks {
  int64_t pid = 0;
  uint64_t ticks = 0;
};

// Whether usage is close enough to a limit (80 % of CPU, memory, tasks or
// entry processes) that a fault may come: the account's per-process CPU is
// then kept from sample to sample.
bool NearLimit(const records::Usage& u, const records::Limits& l);

// The top processes, Cmd left empty. procs: this sample's, in any order;
// prev: the previous sample's ticks sorted by pid, or nullptr when the
// account was not watched; elapsed: seconds since the previous sample;
// uptime: seconds since boot now (0 when unknown); hz: clock ticks per
// second; page: bytes per page.
std::vector<SnapProc> TopProcs(const std::vector<ProcFigures>& procs, const std::vector<PidTicks>* prev, double elapsed,
                               double uptime, double hz, uint64_t page);

// A command line as /proc/PID/cmdline gives it: NULs become spaces,
// trailing ones dropped, cut to kSnapshotCmd bytes; "[comm]" when empty.
std::string CommandLine(std::string_view raw, std::string_view comm);

}  // namespace sampler
