// Where the daemon keeps the files that the operator's commands read, and
// the version both sides report.
#pragma once

#include <cstddef>
#include <string>

namespace store {

inline constexpr char kVersion[] = "1.0.3";
// Node-wide and rewritten at every tick: under /run, gone at reboot.
inline constexpr char kStatusPath[] = "/run/varnholt/lve-status.json";
// Whether each account's limits are in force; beside the status file.
inline constexpr char kEnforcementPath[] = "/run/varnholt/lve-limits.json";
// Held by the running daemon: one agent per node, since the files above are
// node-wide.
inline constexpr char kLockPath[] = "/run/varnholt/lve.lock";
inline constexpr char kStateName[] = "lve-state.json";
inline constexpr char kFaultLogName[] = "lve-faults.jsonl";

// The most the JSON files above and the persisted state are read up to.
// They grow with the controller's answer (at most 16 MiB) by a few times at
// worst; a larger file is not one the daemon wrote, and is refused before it
// sizes anything.
inline constexpr size_t kMaxFileBytes = 64 << 20;
// The lock file holds the holder's pid and a newline.
inline constexpr size_t kMaxLockBytes = 64;

std::string StatePath(const std::string& stateDir);
std::string FaultLogPath(const std::string& stateDir);

}  // namespace store
