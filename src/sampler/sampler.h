// Usage accounting: successive cgroup readings of every managed account
// become usage figures, fault counts and report windows.
//
// Thread safety: every public method takes mu_ for its whole duration, file
// reads of a sample included, so Close and Current wait for a running
// Sample and never see a half-added one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cgroup/cgroup.h"
#include "cgroup/membership.h"
#include "cgroup/watch.h"
#include "records/records.h"
#include "sampler/node.h"
#include "sampler/snapshot.h"
#include "sampler/usage.h"

namespace sampler {

// What the sampler takes from /proc/<pid>/stat.
struct ProcStat {
  std::string Comm;  // between the first "(" and the last ")"
  int64_t PPid = 0;
  bool operator==(const ProcStat&) const = default;
};

// Splits a stat text at the last ")" so that names holding spaces and
// parentheses survive; nullopt when malformed.
std::optional<ProcStat> ReadStat(std::string_view text);

// Whether a process name is a PHP worker: php-fpm, lsphp, php-cgi, or a
// name beginning with "php-fpm" or "lsphp" (pool names are appended there).
bool IsPHP(std::string_view name);

// The node-wide budget of the member-process walks of one Sample pass, in
// groups (cgroup::ProcsWalk::cost). Each account walks kWalkAllowance groups
// of its own, far beyond a real account's tree; what it walks beyond that
// comes out of a pool of kWalkPool shared by the pass. An account's share
// is its allowance plus the pool left divided by the accounts left to read
// (at most cgroup::kMaxWalkGroups): whatever the accounts before it took,
// every account gets at least kWalkAllowance + kWalkPool / n, and what
// others leave passes on. Hostile trees cost the node at most
// kWalkPool groups a pass beyond the allowances, however many accounts
// build them.
inline constexpr size_t kWalkAllowance = 32;
inline constexpr size_t kWalkPool = 2 * cgroup::kMaxWalkGroups;

// What one account used and hit since the sampler was made: the faults the
// windows add up, and the growth of its CPU counters between readings
// (cpu.stat usage_usec and throttled_usec). Never reset; the first reading
// of a slice is the base its growth counts from.
struct Totals {
  records::Faults Faults;
  uint64_t CPUUsec = 0;
  uint64_t ThrottledUsec = 0;
  bool operator==(const Totals&) const = default;
};

class Sampler {
 public:
  // reader, procRoot and log are fixed for the sampler's life; the first
  // window opens at start.
  Sampler(cgroup::Reader reader, std::string procRoot, base::Time start, const base::Logger& log = base::NopLogger());

  // Which readings a pass may spare; both on by default. Off, every pass
  // reads every file as the plain reading does (the peer a benchmark or a
  // test compares with: the figures are the same either way).
  struct Readings {
    // List hands out the walks, and Sample counts from them.
    bool listing = true;
    // A slice that stayed without a task since two full readings found it
    // so (cpu.stat unchanged, at least kQuietSeconds apart, its
    // cgroup.events watched from before the first) is read for memory and
    // IO alone: nothing else of it can move (cgroup::PopulationWatch).
    bool quiet = true;
  };
  void SetReadings(Readings r);

  // The member-process walks of the pass Sample(now, accounts) is about to
  // make, in its order and within its budget, so that the placer's sweep
  // can use them first; nullopt with listing off. Slices whose next reading
  // will be a quiet one are not walked (and not listed: they hold nothing).
  std::optional<cgroup::Membership> List(const base::Time& now, const std::vector<records::Account>& accounts);

  // Reads every account once at `now`, in list order: updates its current
  // usage and adds the sample to the open window. `now` should carry a
  // monotonic reading so that rates survive wall-clock jumps. An account of
  // uid 0 or less (unresolved) is never read: it has no usage. members:
  // the walks List made for this pass (less what moved since); an account
  // it does not list is walked now.
  void Sample(const base::Time& now, const std::vector<records::Account>& accounts,
              const cgroup::Membership* members = nullptr);

  // A copy of the latest usage of every account, by username.
  std::map<std::string, records::Usage> Current() const;

  // Faults per username counted since the sampler was made: the same
  // samples the windows add up, so every fault reported in a window is
  // here too. Never reset, also when an account leaves the list; for
  // counters that outlive the report cycle (the metrics file).
  std::map<std::string, records::Faults> FaultTotals() const;
  // The same accounts' Totals, for the metrics file's counters.
  std::map<std::string, Totals> AccountTotals() const;

  // The fault snapshots taken since the last call, oldest first; the
  // caller writes them. A sample with a fault takes one for the account
  // unless each of its fault classes had one in the last kSnapshotSpacing
  // seconds (SnapshotDue).
  std::vector<Snapshot> TakeSnapshots();

  // The time of each account's last snapshot since the sampler was made.
  std::map<std::string, base::Time> LastSnapshots() const;

  // Closes the open window at `now` (start and end in whole UTC seconds,
  // idle accounts left out) and opens the next one at `now` itself.
  // When `extra` is set it gets what the window carries beside the report's
  // record: the node's figures (read now, at the window's end) and the
  // accounts' throttling and reclaim.
  records::Window Close(const base::Time& now, WindowExtra* extra = nullptr);

 private:
  struct Prev {
    base::Time at;  // as passed to Sample, monotonic reading kept
    cgroup::Counters c;
    uint64_t seen = 0;  // the Sample pass that last listed the UID
    // Full readings in a row that found no task with the slice watched
    // since before the first (and cpu.stat unchanged from the first): 2
    // lets the next reading be a quiet one.
    uint8_t quiet = 0;
    base::Time quietSince{};  // the first of them
  };

  // A process of the slice as the entry-process count read it.
  struct Proc {
    ProcFigures fig;
    int64_t ppid = 0;
    bool php = false;
  };

  // What is kept of an account that faulted or came near a limit. Only such
  // accounts have an entry: a node without faults keeps nothing here.
  struct Watch {
    std::optional<base::Time> lastSnapshot;  // of any class
    ClassTimes classSnapshots;
    std::optional<base::Time> lastFault;
    // Per-process CPU at the last sample, by pid: kept while the account is
    // near a limit or faulted within kSnapshotSpacing, so that the next
    // snapshot measures each process over the interval.
    std::optional<std::vector<PidTicks>> ticks;
    uint64_t seen = 0;  // the Sample pass that last updated ticks
  };

  // Counts the entry processes of the account; *procs gets the processes
  // read, by pid.
  // share: the groups its walk may cost; what it costs beyond the
  // allowance is taken from walkPool_.
  int64_t entryProcs(const records::Account& a, int procDir, size_t share, const cgroup::Membership::Listing* listed,
                     std::vector<Proc>* procs) REQUIRES(mu_);
  // The account's share of this pass's walk budget, the pool charged
  // for what the walk cost beyond its allowance.
  size_t shareOf(size_t index, size_t count) const REQUIRES(mu_);
  void chargeWalk(const cgroup::ProcsWalk& walk) REQUIRES(mu_);
  // Whether the account's reading at `now` may be a quiet one.
  bool quietDue(const Prev* p) const REQUIRES(mu_);
  // The full reading, with the population watch kept for the next one.
  cgroup::Counters readFull(int64_t uid, const Prev* p, const base::Time& now, uint8_t* quiet, base::Time* quietSince)
      REQUIRES(mu_);
  void noteWalk(const records::Account& a, const cgroup::ProcsWalk& walk, size_t share) REQUIRES(mu_);
  void sampleOne(const base::Time& now, const records::Account& a, int procDir, size_t share,
                 const cgroup::Membership* members) REQUIRES(mu_);
  // Keeps per-process CPU and takes a snapshot where the sample calls for it.
  // elapsed is 0 for a first reading (which has no faults to speak of).
  // procs: the account's processes of this sample, by pid.
  // thr: the interval's CPU throttling.
  void watch(const base::Time& now, const records::Account& a, const records::Usage& u, const records::Faults& f,
             const Throttled& thr, double elapsed, const std::vector<Proc>& procs, int procDir) REQUIRES(mu_);
  Snapshot snapshot(const base::Time& now, const records::Account& a, const records::Usage& u, const records::Faults& f,
                    const Throttled& thr, double elapsed, const std::vector<Proc>& procs,
                    const std::optional<std::vector<PidTicks>>& prev, int procDir) const;

  struct Kept;
  // Reads the slice's pressure at a window's end into k.detail.
  void noteStall(Kept& k) const;

  const cgroup::Reader reader_;
  const std::string procRoot_;
  const base::Logger& log_;

  // What is kept of one username: one record rather than one map each,
  // since every account has all three and a map node per figure costs
  // about as much as the figure.
  struct Kept {
    Acc open;                               // the open window (n == 0: nothing added)
    std::optional<records::Usage> current;  // latest usage; none while the slice is gone
    std::optional<Totals> totals;           // from the first sample with rates on
    AccountDetail detail;                   // the open window's, beside `open`
    int64_t uid = 0;                        // as last sampled
    std::optional<Stall> stallStart;        // the slice's stall at the open window's start
  };

  mutable base::Mutex mu_;
  std::unordered_map<int64_t, Prev> prev_ GUARDED_BY(mu_);  // last reading by UID
  std::map<std::string, Kept> kept_ GUARDED_BY(mu_);        // by username
  base::Time start_ GUARDED_BY(mu_);                        // when the open window began
  uint64_t pass_ GUARDED_BY(mu_) = 0;                       // Sample calls so far
  size_t walkPool_ GUARDED_BY(mu_) = 0;                     // what is left of this pass's pool
  std::map<std::string, Watch> watch_ GUARDED_BY(mu_);      // by username
  std::vector<Snapshot> snapshots_ GUARDED_BY(mu_);         // taken, not yet handed out
  // Uids whose last walk stopped at a bound, warned about once until a walk
  // of theirs completes again.
  std::unordered_set<int64_t> bounded_ GUARDED_BY(mu_);
  // The node at the open window's start (read at the first sample, then at
  // each close) and the least memory available its samples saw.
  std::optional<NodeCounters> nodeStart_ GUARDED_BY(mu_);
  std::optional<std::pair<uint64_t, uint64_t>> memMin_ GUARDED_BY(mu_);  // available, total
  Readings readings_ GUARDED_BY(mu_);
  cgroup::PopulationWatch population_ GUARDED_BY(mu_);
};

// Seconds between the two full readings that let a slice's next reading be
// a quiet one: CPU bandwidth periods (at most one second long) go on being
// counted for a period or two after the last task ran.
inline constexpr double kQuietSeconds = 2;

}  // namespace sampler
