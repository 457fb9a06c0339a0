// The program's commands. Each returns an error value (printed by the entry
// as "varnholt-lve: MESSAGE", exit 1) or sets *exitCode for flag handling
// (0 after -h, 2 after a bad flag).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace cmd {

// Dispatches on the first argument; returns the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

base::Status Run(const std::vector<std::string>& args, std::ostream& err, int* exitCode);
// Start-up's cgroup v2 test, shared with doctor: ROOT/cgroup.controllers
// must exist, else "cgroup v2 is not mounted at ROOT (...)".
base::Status CheckCgroupV2(const std::string& root);
base::Status Sweep(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode);

}  // namespace cmd
