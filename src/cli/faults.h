// The `faults` command: what an account was running when it hit its limits.
// Reads the fault snapshot file that the daemon keeps in the state
// directory and prints the snapshots newest first, one block each (local
// time, fault classes, usage against limits, the process table), or with
// -json the stored documents one per line. Root only: command lines can
// hold secrets.
//
//   varnholt-lve faults [flags] [ACCOUNT]   (flags before or after it)
//   varnholt-lve faults -at TIME [ACCOUNT]       nearest snapshot first
//   varnholt-lve faults -summary [flags] [ACCOUNT]
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/args.h"
#include "cli/when.h"

namespace cli {

inline constexpr Help kFaultsHelp{"faults",
                                  "what accounts were running when they hit their limits (-summary: who hit them)",
                                  "[flags] [ACCOUNT]", "varnholt-lve faults -at 6:47 bob", true};

struct FaultsEnv {
  std::function<uid_t()> euid;  // the effective uid; default geteuid
  base::NowFn now;              // for -since; default base::Now
};

// Flags as the other commands take them; *exitCode is set to 0 after -h and
// 2 after a bad flag or duration (the result is then Ok).
base::Status Faults(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const FaultsEnv& env = {});

// `faults -summary`: from the history, each account with faults in
// [from, to) (only `account` when not empty), worst first, with its counts
// per class and the times of its first and last fault.
base::Status FaultSummary(const std::string& configPath, const std::string& account, int64_t from, int64_t to,
                          bool json, std::ostream& out);

}  // namespace cli
