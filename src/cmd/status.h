// The `status` command (also `top`): prints the status file that the daemon
// rewrites at every sampling tick, as a table sorted by one usage figure or
// as indented JSON, for every account or for one. It never talks to the
// daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

// Waits between two redraws of `-watch`: `seconds` long, or less when told
// to stop. Returns false when the command is to stop.
using WatchWait = std::function<bool(int64_t seconds)>;

// Runs the command on its own arguments (after the command word): flags,
// then an optional account name; further words are ignored. When flag
// parsing ends the command (-h, or a bad flag) *flagExit is set to 0 or 2
// and the result is Ok; otherwise *flagExit is -1 and the result is the
// command's error, to be printed by the entry. Nothing reaches `out` before
// a failure to read, decode or select.
//
// With -watch N (N > 0) the screen is cleared and the output redrawn every
// N seconds until `wait` says stop; the default `wait` blocks SIGINT and
// SIGTERM for the command's duration and stops on the first of them.
base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const std::string& statusPath, int* flagExit, const WatchWait& wait = {});

// Byte counts and rates with binary units B, K, M, G, T and at most one
// decimal, a zero decimal dropped: 1572864 -> "1.5M", 1024 -> "1K".
std::string human(double v);
// "∞" for v <= 0 (no limit), else v and the suffix.
std::string lim(int64_t v, std::string_view suffix);
// A memory limit in MiB, shown with human().
std::string limMB(int64_t mb);
// An IO limit in MB/s of 1,000,000 bytes, shown with human().
std::string limIO(int64_t mbps);

}  // namespace cmd
