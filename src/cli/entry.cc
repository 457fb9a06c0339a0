#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/doctor.h"
#include "cli/faults.h"
#include "cli/history.h"
#include "cli/limits.h"
#include "cli/status.h"
#include "store/paths.h"

namespace cli {

namespace {

// The command words. `run` is the daemon, handed in by main (fn empty);
// the version words are answered before the table.
struct Command {
  std::string_view name;
  CommandFn fn;
};

base::Status Status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return RunStatus(args, out, err, exitCode, RealStatusHost(out));
}
base::Status DoctorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Doctor(args, out, err, exitCode);
}
base::Status FaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Faults(args, out, err, exitCode);
}
base::Status HistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return History(args, out, err, exitCode);
}
base::Status LimitsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  return Limits(args, out, err, exitCode);
}

constexpr Command kCommands[] = {
    {"run", nullptr},          {"status", Status},        {"top", Status},           {"sweep", Sweep},
    {"doctor", DoctorCommand}, {"faults", FaultsCommand}, {"limits", LimitsCommand}, {"history", HistoryCommand},
};

const Command* Find(std::string_view word) {
  for (const Command& c : kCommands)
    if (c.name == word) return &c;
  return nullptr;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunCommandFn& run) {
  const std::string word = args.empty() ? "" : args[0];
  if (word == "version" || word == "-v" || word == "--version") {
    out << store::kVersion << "\n";
    return 0;
  }
  const Command* c = Find(word);
  if (c == nullptr || (c->fn == nullptr && (word != "run" || !run))) {
    err << "usage: varnholt-lve run|status|sweep|version [-config path]\n";
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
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
