// The program's commands. Each takes its own arguments (after the command
// word), standard output and standard error, and returns an error value
// (printed by the entry as "varnholt-lve: MESSAGE", exit 1) or sets
// *exitCode when flag handling ends it (0 after -h, 2 after a bad flag).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/args.h"

namespace cli {

// The one signature of every command in the entry's table.
using CommandFn = base::Status (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   int* exitCode);

// The daemon's `run` command, handed in by main: the operator's commands
// never build a daemon.
using RunCommandFn =
    std::function<base::Status(const std::vector<std::string>& args, std::ostream& err, int* exitCode)>;

// Dispatches on the first argument; returns the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunCommandFn& run = {});

// The program's usage: the usage line, then every command with one line
// of what it does.
std::string ProgramUsage();

inline constexpr Help kSweepHelp{"sweep", "move stray processes into their account slices once, by hand",
                                 "[-config path]", "varnholt-lve sweep"};

base::Status Sweep(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode);

}  // namespace cli
