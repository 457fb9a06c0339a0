// Where the daemon keeps the files that the operator's commands read, and
// the version both sides report.
#pragma once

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

std::string StatePath(const std::string& stateDir);
std::string FaultLogPath(const std::string& stateDir);

}  // namespace store
