// The `status` command (also `top`): prints the status file that the daemon
// rewrites at every sampling tick, as a table sorted by one usage figure or
// as indented JSON, for every account or for one. It never talks to the
// daemon.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/args.h"
#include "cli/terminal.h"

namespace cli {

// What -h says above the flags. Both words run the same command, whose
// flag set is named "status".
inline constexpr Help kStatusHelp{"status", "the live usage and limits of this node's accounts (also top)",
                                  "[flags] [ACCOUNT]   (flags before ACCOUNT)", "varnholt-lve status -sort mem"};
inline constexpr Help kTopHelp{"top", "the live usage table, redrawn with -watch (the same command as status)",
                               "[flags] [ACCOUNT]   (flags before ACCOUNT)", "varnholt-lve top -watch 2"};

// What the command reads besides its arguments.
struct StatusHost {
  std::string statusPath;       // the daemon's status file
  std::string configPath;       // its sample interval, when the file loads (default of -config)
  std::string enforcementPath;  // whether limits are in force; empty: not read
  base::NowFn now;              // the age of the data
  bool terminal = false;        // standard output is a terminal
  // Empty: block SIGINT and SIGTERM for the command's duration and stop on
  // the first of them.
  WatchWait wait;
  bool keyboard = false;  // standard input is a terminal as well
  bool top = false;       // called as top: -h names top
  // Cells at or past a limit on a watched screen in colour; false (NO_COLOR
  // set) marks them in reverse video.
  bool colour = false;
  // For a table watched on a terminal with a keyboard (in place of wait).
  // Empty: the real terminal, its input read key by key without echo for
  // the loop's duration and restored on every way out.
  WatchKeys keys;
};

// kStatusPath, the default configuration, the real clock; terminal when
// `out` is standard output and that is a terminal, keyboard when standard
// input is one too.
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
// after the output; standard output stays the table alone. So do a sort
// word outside the list, words ignored after the account name and
// accounts shown whose limits are not in force. -config names the
// configuration whose sample interval judges staleness (it must load);
// -max-age DURATION fails the command, after the output, when the data is
// older than that.
//
// With -watch N the output is redrawn every N seconds until `wait` says
// stop: on a terminal the screen is cleared first, elsewhere the frames
// follow each other (tables split by an empty line, JSON documents one per
// line). A table frame starts with a line for stale data and one for a sort
// word outside the list; a JSON frame's stale warning goes to `err`.
//
// A table watched on a terminal with a keyboard also says the refresh
// period and the keys (q quits; c, m, e, n, i, o sort by cpu, mem, ep,
// nproc, io, iops and redraw at once), and is cut to the terminal's size:
// columns left out from the right until the table fits its width (never
// the one sorted by; other lines cut), account rows to its height below
// the header, with a last line counting the rows left out. Usage figures
// at or past their limit are marked with the limit (host.colour).
base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* flagExit,
                       const StatusHost& host);

}  // namespace cli
