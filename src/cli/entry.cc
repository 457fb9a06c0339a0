/*
 * Turns the first command-line word into a call of the matching command and its result into the
 * process's exit status. A constant table serves both the lookup and the usage list, so a new row
 * shows up in both. Rows without a function are answered by the dispatcher itself: the version
 * words before the lookup, and the daemon through the callback that the caller hands in.
 */
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/doctor.h"
#include "cli/explain.h"
#include "cli/faults.h"
#include "cli/history.h"
#include "cli/limits.h"
#include "cli/status.h"
#include "store/paths.h"

namespace cli {

namespace {

// The command words, each with its line in the usage list. `run` is the
// daemon, handed in by main (fn empty).
struct Command {
  std::string_view name;
  std::string_view summary;
  CommandFn fn;
};

base::Status Status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return RunStatus(args, out, err, exitCode, RealStatusHost(out));
}
base::Status Top(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  StatusHost host = RealStatusHost(out);
  host.top = true;
  return RunStatus(args, out, err, exitCode, host);
}
// The table stores a plain function with four parameters. Doctor takes a fifth, the host, whose
// default argument is filled in only by a direct call, hence this wrapper.
base::Status DoctorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Doctor(args, out, err, exitCode);
}
base::Status FaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Faults(args, out, err, exitCode);
}
base::Status HistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return History(args, out, err, exitCode);
}
base::Status ExplainCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Explain(args, out, err, exitCode);
}
base::Status LimitsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Limits(args, out, err, exitCode);
}

constexpr Command kCommands[] = {
    {"run", "the daemon: measures, reports and enforces (systemd starts it)", nullptr},
    {"status", kStatusHelp.summary, Status},
    {"top", kTopHelp.summary, Top},
    {"sweep", kSweepHelp.summary, Sweep},
    {"limits", kLimitsHelp.summary, LimitsCommand},
    {"faults", kFaultsHelp.summary, FaultsCommand},
    {"history", kHistoryHelp.summary, HistoryCommand},
    {"explain", kExplainHelp.summary, ExplainCommand},
    {"doctor", kDoctorHelp.summary, DoctorCommand},
    {"version", "print the version", nullptr},
};

const Command* Find(std::string_view word) {
  for (const Command& c : kCommands)
    if (c.name == word) return &c;
  return nullptr;
}

}  // namespace

std::string ProgramUsage() {
  std::string text = "usage: varnholt-lve run|status|sweep|version [-config path]\ncommands:\n";
  size_t width = 0;
  for (const Command& c : kCommands) width = std::max(width, c.name.size());
  // Two spaces follow the longest name and shorter ones are padded to the same column: with a
  // longest name of 7, "run" gets 7 + 2 - 3 = 6 spaces.
  for (const Command& c : kCommands)
    text += "  " + std::string(c.name) + std::string(width + 2 - c.name.size(), ' ') + std::string(c.summary) + "\n";
  return text + "varnholt-lve COMMAND -h: what COMMAND takes, with an example\n";
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunCommandFn& run) {
  const std::string word = args.empty() ? "" : args[0];
  if (word == "version" || word == "-v" || word == "--version") {
    out << store::kVersion << "\n";
    return 0;
  }
  const Command* c = Find(word);
  if (c == nullptr || (c->fn == nullptr && (word != "run" || !run))) {
    err << ProgramUsage();
    return 2;
  }
  // With no arguments the empty word has matched no row and the usage was returned, so there is a
  // first element to skip here.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // -1 stands for "no code set": a command that succeeds without choosing one exits 0, while a
  // failed status exits 1 whatever was stored.
  int exitCode = -1;
  base::Status st = c->fn != nullptr ? c->fn(rest, out, err, &exitCode) : run(rest, err, &exitCode);
  out.flush();
  if (!st) {
    err << "varnholt-lve: " << st.error().message() << "\n";
    return 1;
  }
  return exitCode >= 0 ? exitCode : 0;
}

}  // namespace cli
