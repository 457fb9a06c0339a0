// Read-only access to one hosting account's cgroup v2 slice: cumulative
// usage and event counters, the limits in force, member processes and the
// IO limit line of one device; plus device numbers of block device nodes.
//
// Reading kernel files never fails loudly: a vanished slice is an expected
// outcome (Exists false, empty lists), and an unreadable or malformed file
// reads as zeros for the fields it feeds. Nothing is cached and no
// descriptor outlives a call, so every operation may run concurrently with
// any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cgroup {

// The daemon's start-up test, shared with doctor: ROOT/cgroup.controllers
// must exist, else "cgroup v2 is not mounted at ROOT (...)".
base::Status CheckV2(const std::string& root);

// One reading of one slice. The files are read one after another, so the
// values do not form an atomic snapshot. When Exists is false every other
// field is zero. For the limits, 0 means no limit.
struct Counters {
  bool Exists = false;         // the slice directory exists
  uint64_t CPUUsageUsec = 0;   // cpu.stat usage_usec
  uint64_t NrThrottled = 0;    // cpu.stat nr_throttled
  uint64_t NrPeriods = 0;      // cpu.stat nr_periods: enforcement periods with the group runnable
  uint64_t ThrottledUsec = 0;  // cpu.stat throttled_usec
  uint64_t MemoryCurrent = 0;  // memory.current, bytes
  uint64_t MemMaxEvents = 0;   // memory.events max
  uint64_t MemHighEvents = 0;  // memory.events high: reclaim forced at memory.high
  uint64_t OOMKills = 0;       // memory.events oom_kill
  uint64_t PidsCurrent = 0;    // pids.current
  uint64_t PidsMaxEvents = 0;  // pids.events max
  uint64_t ReadBytes = 0;      // io.stat rbytes, all devices
  uint64_t WriteBytes = 0;     // io.stat wbytes, all devices
  uint64_t ReadIOs = 0;        // io.stat rios, all devices
  uint64_t WriteIOs = 0;       // io.stat wios, all devices
  int64_t CPUQuotaPct = 0;     // cpu.max as percent of one CPU
  uint64_t MemoryMax = 0;      // memory.max, bytes
  uint64_t PidsMax = 0;        // pids.max
  // Whether each limit file could be read at all. Its value reads 0 either
  // way, and a drift check must not take a file that is absent (controller
  // not enabled) for a live "no limit" that differs from the desired one.
  bool HasCPUMax = false;
  bool HasMemoryMax = false;
  bool HasPidsMax = false;
  // pids.current could be read: only then does PidsCurrent 0 say that no
  // task is left in the slice.
  bool HasPidsCurrent = false;
  bool operator==(const Counters&) const = default;
};

// The slice's path below the cgroup mount: "user.slice/user-<uid>.slice".
std::string SliceRel(int64_t uid);

// Bounds of the member-process walk of one slice. A slice's subtree may be
// the account's own to shape (a delegated user manager), so the walk stops at
// these: far beyond any real tree, small enough that a hostile one costs
// the node little.
inline constexpr size_t kMaxWalkDepth = 64;     // levels below the slice
inline constexpr size_t kMaxWalkGroups = 4096;  // groups visited, the slice's own included

// What one walk did.
struct ProcsWalk {
  size_t groups = 0;  // groups listed
  // What the walk spent of its budget: the groups, and the levels opened
  // again to come back to a parent whose descriptor had been let go.
  size_t cost = 0;
  // A group was left out, at a bound or because it could not be opened
  // (other than by being gone): the list is partial.
  bool bounded = false;
};

// A plain value: Root is the cgroup v2 mount. Copies are independent.
struct Reader {
  std::string Root;

  // The slice's counters; a missing slice gives Exists false.
  Counters Read(int64_t uid) const;
  // The counters that can still move while a slice has no task: memory
  // (page cache charged before, reclaimed since), its events, and io.stat
  // (IO written back after the last process left). Every other field is
  // taken from `last`. *ino: the slice directory's inode number, to tell a
  // slice made again from the one read before. A missing slice gives
  // Exists false.
  Counters ReadQuiet(int64_t uid, const Counters& last, uint64_t* ino) const;
  // Process IDs in cgroup.procs of the slice and of every group below it,
  // depth first in byte order of names, links not followed, no other
  // mount entered, within the bounds above and a cost of maxGroups (what
  // the walk did goes to `walk` when given). Not de-duplicated; a missing
  // slice gives an empty list.
  std::vector<int64_t> Procs(int64_t uid, ProcsWalk* walk = nullptr, size_t maxGroups = kMaxWalkGroups) const;
  // The limits of device `dev` ("major:minor") from the slice's io.max;
  // keys showing "max" are absent. No map when io.max cannot be read, an
  // empty one when no line names the device.
  std::optional<std::map<std::string, uint64_t>> IOMax(int64_t uid, const std::string& dev) const;
  // False only when the slice's cgroup.events is readable and shows
  // "populated 0"; true otherwise, a missing file included.
  bool Populated(int64_t uid) const;
};

// The "major:minor" number of the device node at path (links followed);
// "0:0" for anything that is not a device node. Fails with the lookup error
// ("stat /dev/nope: no such file or directory").
base::Result<std::string> DeviceNumber(const std::string& path);

// Parsers over file text, each the whole of what its file read gives. They
// never fail: what does not parse reads as zero or is skipped.

// A single number: white space trimmed, "max" and anything unparsable give 0.
uint64_t ParseUint(std::string_view text);
// "key value" lines: split at the first space, value trimmed and parsed;
// lines without a space or with a bad value are skipped, a later key wins,
// and a line of 65,536 bytes or more ends the parse.
std::map<std::string, uint64_t> ParseKV(std::string_view text);

struct IOStat {
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t ReadIOs = 0;
  uint64_t WriteIOs = 0;
  bool operator==(const IOStat&) const = default;
};
// io.stat summed over every device line (wrapping on overflow); keys other
// than rbytes, wbytes, rios and wios are ignored.
IOStat ParseIOStat(std::string_view text);
// cpu.max "quota period" as percent of one CPU, rounded half up; "max",
// a zero period or anything malformed gives 0.
int64_t ParseCPUMax(std::string_view text);
// The first io.max line whose device is `dev`, without "max" values.
std::map<std::string, uint64_t> ParseIOMax(std::string_view text, std::string_view dev);
// Appends every decimal integer field of a cgroup.procs text.
void ParseProcs(std::string_view text, std::vector<int64_t>* out);
// cgroup.events: false only when the "populated" key reads 0.
bool ParsePopulated(std::string_view text);

}  // namespace cgroup
