// The command line of the commands this program adds beside the status and
// sweep commands (history, faults, limits, doctor, explain): one grammar,
// parsed here for all of them. Flags may come before or after the account
// name; a word that is neither a known flag nor the one account is an
// error (exit 2, naming it), never dropped. status and sweep keep their own
// rules: flags first, the words after the account ignored with a warning.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace cli {

// What a command's -h says above its flags, and its line in the program's
// list of commands.
struct Help {
  std::string_view name;     // the command word
  std::string_view summary;  // one line: what it does
  std::string_view usage;    // its arguments: "[flags] [ACCOUNT]"
  std::string_view example;  // one command line
  bool times = false;        // takes a TIME: the forms are listed
};

// "NAME: SUMMARY", the usage and the example, for FlagSet::Describe.
std::string HelpText(const Help& h);

// One warning line on err: "varnholt-lve: warning: TEXT".
void Warn(std::ostream& err, const std::string& text);

// The account name of the status command: the first word left after its
// flags ("" when none). Words after it are ignored, with one warning line
// naming them ("ignored: -json bob (flags go before the account name)").
std::string AccountArg(const std::vector<std::string>& rest, std::ostream& err);

// Parses args (after the command word) with fs in the one grammar. The
// account goes to *account; a command without one passes nullptr. Returns
// nothing when the command goes on, or the exit status when parsing ended
// it: 0 after -h (the help and the flags on err), 2 after a bad flag or an
// unexpected word (the complaint and the flags on err).
std::optional<int> ParseCommand(base::FlagSet& fs, const Help& help, const std::vector<std::string>& args,
                                std::ostream& err, std::string* account);

// A usage error found after parsing (a bad time, a missing account): the
// complaint and the flag list on err; returns 2, the exit status.
int UsageError(const base::FlagSet& fs, std::ostream& err, const std::string& complaint);

}  // namespace cli
