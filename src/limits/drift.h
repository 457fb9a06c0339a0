// Drift: whether the live cgroup values of an account's slice still match
// the limits last applied through systemd (an operator may have changed
// them by hand, or the slice may have been recreated).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cgroup/cgroup.h"
#include "records/records.h"

namespace limits {

// The first difference in the order cpu, memory, tasks, IO, or "" when
// nothing differs. Units are those of Properties: percent of one CPU,
// MiB for memory, 1,000,000 bytes per second for IO bandwidth.
//
// `ioMax` is the slice's io.max entries for `devNum` (absent when io.max
// could not be read); IO is compared only with both present.
//
// An idle slice (`populated` false) is never judged: systemd keeps its
// limits as drop-ins and the kernel shows them only once a process arrives,
// so its cgroup files say nothing about what is configured. For the same
// reason a limit file that is absent (Has*Max false) is no difference.
std::string Drift(const std::optional<std::map<std::string, uint64_t>>& ioMax, const records::Limits& l,
                  const std::string& devNum, const cgroup::Counters& c, bool populated = true);

}  // namespace limits
