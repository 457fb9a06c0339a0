// An account's limits as systemd properties of its slice "user-<uid>.slice":
// the ordered property list, a short key that tells whether the list changed
// since the last successful application, and the `systemctl set-property`
// call that applies it. Nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "records/records.h"

namespace limits {

// The properties for `l`, in a fixed order: four accounting switches, CPU,
// memory and tasks (7 entries), then the four IO limits on `device` when a
// device is given (11). A limit of zero or less clears what an earlier
// application set. EntryProcs plays no part.
std::vector<std::string> Properties(const records::Limits& l, const std::string& device);

// 16 lower-case hex digits of the SHA-256 of the entries sorted and joined
// by line feeds: the same set of entries in any order gives the same key.
std::string Key(const std::vector<std::string>& props);

// The slice unit of an account: "user-<uid>.slice".
std::string Slice(int64_t uid);

// Runs a program: the command seam every package shares (base::RunCommand
// in the daemon).
using Runner = base::CommandFn;

// How long one set-property may take: far beyond the tenths of a second it
// takes when systemd is well, so only a hung service manager meets it, and
// the daemon's main loop, which waits for the call, samples again.
inline constexpr std::chrono::seconds kSetPropertyTimeout{60};

// `systemctl set-property user-<uid>.slice <props...>`, bound to ctx and
// kSetPropertyTimeout. Not limited to the running system, so systemd keeps
// the limits across reboots. Success means systemctl exited with status 0; a
// failure reads "<name> <args...>: <run error>: <trimmed output>".
base::Status Apply(const base::Context& ctx, const Runner& run, int64_t uid, const std::vector<std::string>& props);

}  // namespace limits
