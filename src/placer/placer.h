// The placer finds processes of managed accounts that run outside their
// account's slice ("strays") by reading procfs, and hands them, grouped by
// account, to a Mover. It works by full sweeps (every sampling tick, on the
// event listener's resync, the sweep command) and by single checks of
// processes named by kernel process events.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cgroup/membership.h"

namespace placer {

// Moves processes of one account into that account's slice.
class Mover {
 public:
  virtual ~Mover();
  // All pids belong to the account `uid`. Processes that ended before they
  // could be moved are not a failure.
  virtual base::Status Move(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) = 0;
};

// The text halves of the procfs reading, pure so they can be tested and
// fuzzed without a process tree.
// Real, effective and saved uid from the first "Uid:" line of a status text;
// false without such a line, with fewer than two fields, a bad number, or a
// line of 64 KiB or more before it. A line without the third field gives the
// real uid as the saved one.
bool parseUIDs(std::string_view status, int64_t* real, int64_t* effective, int64_t* saved);
// The unified hierarchy's path: the rest of the first "0::" line of a cgroup
// text (a view into it).
bool parseCgroup(std::string_view text, std::string_view* path);
// Whether a cgroup path is the account's slice or lies below it.
bool insideSlice(std::string_view path, int64_t uid);

// Whether a uid may be managed at all (limits and placement): a hosting
// account's, 1000 or above. Excluded as well: nobody (65534), systemd's
// dynamic users (61184-65519) and the uids above 2^31-1 that user
// namespaces are mapped to; their processes belong to system daemons and
// containers.
bool HostingUID(int64_t uid);

// Thread-safe: the daemon's main loop (Sweep, SetUIDs, MovedCount) and the
// event listener (Handle, Sweep) use one placer at the same time.
//
// Fixed after construction: the procfs root, the mover, the logger and our
// own pid. `mu_` guards `uids_` and `moved_` and is held only for the set
// lookup, the set replacement and the counter update, never while procfs is
// read or the mover runs (the mover serialises moves itself).
class Placer {
 public:
  // `mover` and `log` must outlive the placer. Nothing is managed until the
  // first SetUIDs.
  Placer(std::string procRoot, Mover& mover, const base::Logger& log, int64_t self = ::getpid());

  // Replaces the managed set by the uids of the list that are HostingUID.
  void SetUIDs(const std::vector<int64_t>& uids);
  bool managed(int64_t uid) const;

  // The account whose slice the process belongs in, or 0 when it needs no
  // move (our own process, pid 1 or less, not a managed user, already in
  // the slice or below it, or vanished). The effective uid wins over the
  // real one when both are managed. A process whose real uid is 0 is
  // root's, whatever its effective and saved uids: root code borrowing an
  // account's identity for a while (seteuid or setreuid), which can take
  // root back at any moment.
  //
  // With `members` (the slices' cgroup.procs as the sampler's walks listed
  // them), a process needs none of its files read when its /proc/PID
  // directory is owned by a managed uid and that uid's slice listed it: the
  // directory's owner is the process's effective uid (non-dumpable ones
  // included; only the files inside go to root), which the choice above
  // takes when it is managed, and a listed process is in the slice, so it
  // needs no move whatever its real uid. Every other process is checked
  // from its files, and a move is decided on them alone. A process that
  // left its slice after the listing is found by the next sweep.
  int64_t Check(int64_t pid, const cgroup::Membership* members = nullptr) const;

  // Checks every process and moves the strays, one Move per account.
  // Answers how many were moved; a procfs that cannot be listed moves
  // nothing. Mover failures are logged, not returned. `members` as for
  // Check.
  uint64_t Sweep(const base::Context& ctx, const cgroup::Membership* members = nullptr);

  // The processes handed to the mover (account, pid) since the last call,
  // by sweeps and single checks alike, failed moves included: the slices
  // they touched no longer hold what a listing taken before showed.
  // `overflow`: more were moved than are kept, and any listing is stale.
  struct Moves {
    std::vector<std::pair<int64_t, int64_t>> pids;
    bool overflow = false;
  };
  Moves TakeMoves();

  // Checks one process and moves it when needed.
  void Handle(const base::Context& ctx, int64_t pid);

  // Processes moved since construction; a group counts in full when its
  // Move succeeds.
  uint64_t MovedCount() const;

 private:
  using Groups = std::map<int64_t, std::vector<int64_t>>;

  // Check with the pid's files opened relative to procfs' directory fd.
  int64_t checkAt(int procfd, int64_t pid, const cgroup::Membership* members) const;
  uint64_t move(const base::Context& ctx, const Groups& groups);

  const std::string procRoot_;
  // procRoot_ held open for single checks (invalid when it could not be
  // opened at construction; each check then opens it).
  const base::Fd procDir_;
  Mover& mover_;
  const base::Logger& log_;
  const int64_t self_;

  mutable base::SharedMutex mu_;
  std::unordered_set<int64_t> uids_ GUARDED_BY(mu_);
  uint64_t moved_ GUARDED_BY(mu_) = 0;
  Moves moves_ GUARDED_BY(mu_);
};

}  // namespace placer
