// The fault snapshot file "lve-faults.jsonl" in the state directory: one
// compact JSON document per line, appended by the daemon's main loop, read
// by the `faults` command and by doctor.
//
// Bounded: when an append would take the file past kFaultLogHalf bytes it is
// renamed to NAME.1 (replacing the older one) and a new file begins, so the
// two together never exceed 8 MiB and the newest snapshots are kept.
// Crash-safe: every append is a single write of whole lines; a line torn by
// a crash or a full disk does not parse and readers skip it, and the next
// append starts on a fresh line. Mode 0600: command lines can hold secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sampler/snapshot.h"
#include "store/paths.h"

namespace store {

inline constexpr uint64_t kFaultLogHalf = 4 << 20;
// The bytes of an account name a snapshot keeps (base::Cut): no Linux
// account has a longer one, and a controller's name of megabytes must not
// break the size bound.
inline constexpr size_t kSnapshotName = 256;
// No line of the file is longer: the account name and the command lines
// are cut, and a line holds at most sampler::kSnapshotProcs processes.
inline constexpr size_t kMaxFaultRecord = 64 << 10;

// One line's document, without the newline. Keys: time (UTC), account, uid,
// faults, usage, limits (as in the status file), interval_s, throttled_usec
// and throttled_pct (with a cpu fault only), procs (pid, cmd, cpu,
// since_start when true, rss, state).
std::string EncodeSnapshot(const sampler::Snapshot& s);
base::Result<sampler::Snapshot> DecodeSnapshot(std::string_view line);

// Appends the lines (each without its newline) to the file at path,
// rotating first when they would not fit.
base::Status AppendFaultLog(const std::string& path, const std::vector<std::string>& lines);

struct StoredSnapshot {
  sampler::Snapshot snap;
  std::string line;  // as stored
};

// Every readable snapshot of path.1 and path, oldest first; lines that do not
// decode (a torn last line) are skipped. Missing files read as none; other
// read errors are returned, a link or anything but a regular file at either
// path among them. A file larger than kFaultLogHalf + kMaxFaultRecord bytes,
// the most the daemon writes there, is refused as well.
base::Result<std::vector<StoredSnapshot>> ReadFaultLog(const std::string& path);

}  // namespace store
