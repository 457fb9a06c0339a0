// The `run` command: the daemon's start-up and main loop until SIGINT or
// SIGTERM. Returns an error value for the entry to print, or sets *exitCode
// after flag handling (0 after -h, 2 after a bad flag).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

base::Status Run(const std::vector<std::string>& args, std::ostream& err, int* exitCode);

}  // namespace agent
