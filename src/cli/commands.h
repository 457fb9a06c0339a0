// The program's commands. Each returns an error value (printed by the entry
// as "varnholt-lve: MESSAGE", exit 1) or sets *exitCode for flag handling
// (0 after -h, 2 after a bad flag).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

// The daemon's `run` command, handed in by main: the operator's commands
// never build a daemon.
using RunCommandFn =
    std::function<base::Status(const std::vector<std::string>& args, std::ostream& err, int* exitCode)>;

// Dispatches on the first argument; returns the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunCommandFn& run = {});

base::Status Sweep(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode);

}  // namespace cli
