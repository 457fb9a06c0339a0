// Where the daemon keeps the files that the operator's commands read, and
// the version both sides report.
#pragma once

#include <string>

namespace store {

inline constexpr char kVersion[] = "1.0.3";
// Node-wide and rewritten at every tick: under /run, gone at reboot.
inline constexpr char kStatusPath[] = "/run/varnholt/lve-status.json";
inline constexpr char kStateName[] = "lve-state.json";
inline constexpr char kFaultLogName[] = "lve-faults.jsonl";

std::string StatePath(const std::string& stateDir);
std::string FaultLogPath(const std::string& stateDir);

}  // namespace store
