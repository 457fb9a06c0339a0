// The `limits` command: for each account, the limits the panel asked for
// beside the limits in force in its slice, and whether the daemon's last
// pass got them there (applied, pending or failed, with the error). The
// desired limits come from the persisted state, the live ones from the
// slice's cpu.max, memory.max, pids.max and io.max, the state from the
// file the daemon keeps beside its status file. Root only.
//
//   varnholt-lve limits [flags] [ACCOUNT]   (flags before or after it)
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/args.h"

namespace cli {

inline constexpr Help kLimitsHelp{"limits", "the limits asked for beside those in force in each account's slice",
                                  "[flags] [ACCOUNT]", "varnholt-lve limits bob"};

struct LimitsHost {
  std::string enforcementPath;  // the daemon's enforcement file
  std::function<uid_t()> euid;
  base::NowFn now;
};

// kEnforcementPath, geteuid, the real clock.
LimitsHost RealLimitsHost();

base::Status Limits(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const LimitsHost& host = RealLimitsHost());

}  // namespace cli
