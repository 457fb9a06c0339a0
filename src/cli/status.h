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
#include "base/time.h"

namespace cli {

// Waits between two redraws of `-watch`: `seconds` long, or less when told
// to stop. Returns false when the command is to stop.
using WatchWait = std::function<bool(int64_t seconds)>;

// What the command reads besides its arguments.
struct StatusHost {
  std::string statusPath;  // the daemon's status file
  std::string configPath;  // its sample interval, when the file loads
  base::NowFn now;         // the age of the data
  bool terminal = false;   // standard output is a terminal
  // Empty: block SIGINT and SIGTERM for the command's duration and stop on
  // the first of them.
  WatchWait wait;
};

// kStatusPath, the default configuration, the real clock; terminal when
// `out` is standard output and that is a terminal.
StatusHost RealStatusHost(const std::ostream& out);

// Runs the command on its own arguments (after the command word): flags,
// then an optional account name; further words are ignored. When flag
// parsing ends the command (-h, or a bad flag, or a -watch that is not
// positive) *flagExit is set to 0 or 2 and the result is Ok; otherwise
// *flagExit is -1 and the result is the command's error, to be printed by
// the entry. Nothing reaches `out` before a failure to read, decode or
// select.
//
// Data older than three sample intervals gets one warning line on `err`,
// after the output; standard output stays the table alone.
//
// With -watch N the output is redrawn every N seconds until `wait` says
// stop: on a terminal the screen is cleared first, elsewhere the frames
// follow each other (tables split by an empty line, JSON documents as they
// are). A table frame starts with a line for stale data and one for a sort
// word outside the list; a JSON frame's stale warning goes to `err`.
base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* flagExit,
                       const StatusHost& host);

}  // namespace cli
