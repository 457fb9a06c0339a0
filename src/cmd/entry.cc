/*
 * Picks a subcommand from the first argument, hands it the remaining arguments and turns its
 * result into the process exit code. An error status is printed and gives 1, an unknown or absent
 * command gives 2, and otherwise a code set by the subcommand wins over 0.
 */
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/daemon.h"
#include "cmd/doctor.h"
#include "cmd/faults.h"
#include "cmd/status.h"

namespace cmd {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string word = args.empty() ? "" : args[0];
  if (word == "version" || word == "-v" || word == "--version") {
    out << kVersion << "\n";
    return 0;
  }
  // With no arguments there is nothing to skip, and begin() + 1 would step past the end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  // Negative means the subcommand set no code of its own.
  int exitCode = -1;
  base::Status st;
  if (word == "run") {
    st = Run(rest, err, &exitCode);
  } else if (word == "status" || word == "top") {
    st = RunStatus(rest, out, err, &exitCode, RealStatusHost(out));
  } else if (word == "sweep") {
    st = Sweep(rest, out, err, &exitCode);
  } else if (word == "doctor") {
    st = Doctor(rest, out, err, &exitCode);
  } else if (word == "faults") {
    st = Faults(rest, out, err, &exitCode);
  } else {
    err << "usage: varnholt-lve run|status|sweep|version [-config path]\n";
    return 2;
  }
  out.flush();
  if (!st) {
    err << "varnholt-lve: " << st.error().message() << "\n";
    return 1;
  }
  return exitCode >= 0 ? exitCode : 0;
}

}  // namespace cmd
