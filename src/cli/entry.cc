#include <string>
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

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunCommandFn& run) {
  const std::string word = args.empty() ? "" : args[0];
  if (word == "version" || word == "-v" || word == "--version") {
    out << store::kVersion << "\n";
    return 0;
  }
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  int exitCode = -1;
  base::Status st;
  if (word == "run" && run) {
    st = run(rest, err, &exitCode);
  } else if (word == "status" || word == "top") {
    st = RunStatus(rest, out, err, &exitCode, RealStatusHost(out));
  } else if (word == "sweep") {
    st = Sweep(rest, out, err, &exitCode);
  } else if (word == "doctor") {
    st = Doctor(rest, out, err, &exitCode);
  } else if (word == "faults") {
    st = Faults(rest, out, err, &exitCode);
  } else if (word == "limits") {
    st = Limits(rest, out, err, &exitCode);
  } else if (word == "history") {
    st = History(rest, out, err, &exitCode);
  } else if (word == "explain") {
    st = Explain(rest, out, err, &exitCode);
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

}  // namespace cli
