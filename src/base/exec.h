// Running programs: directly (no shell), found on PATH, standard input empty,
// standard output and standard error captured together in the order written,
// in a process group of their own so that a deadline or cancellation kills
// the whole group, always reaped, inheriting no descriptor but 0, 1 and 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct CommandResult {
  std::string output;  // combined stdout and stderr (capped; see exec.cc)
  Status status;       // error texts: "exit status 1", "signal: killed", ...
};

// Runs name with args bound to ctx. Environment and working directory are
// the caller's.
CommandResult RunCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

// The one seam through which every package runs a command: RunCommand in
// the daemon, a recording fake in tests (tests/support/fake_commands.h).
using CommandFn =
    std::function<CommandResult(const Context& ctx, const std::string& name, const std::vector<std::string>& args)>;

// Runs a command through run and reports its failure with the command line
// and the trimmed output: "<name> <args...>: <run error>: <output>".
Status RunChecked(const CommandFn& run, const Context& ctx, const std::string& name,
                  const std::vector<std::string>& args);

// LookPath finds name on PATH the way a shell would (names with a slash are
// taken as they are).
Result<std::string> LookPath(const std::string& name);

// The text of a wait status: "exit status N" or "signal: NAME"; empty for
// success.
std::string WaitStatusText(int wstatus);

}  // namespace base
