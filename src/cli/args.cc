#include "cli/args.h"

#include "base/quote.h"

namespace cli {

void Warn(std::ostream& err, const std::string& text) {
  err << "varnholt-lve: warning: " << base::EscapeControls(text) << std::endl;
}

std::string AccountArg(const std::vector<std::string>& rest, std::ostream& err) {
  if (rest.empty()) return "";
  if (rest.size() > 1) {
    std::string ignored;
    for (size_t i = 1; i < rest.size(); i++) ignored += (i > 1 ? " " : "") + rest[i];
    Warn(err, "ignored: " + ignored + " (flags go before the account name)");
  }
  return rest[0];
}

}  // namespace cli
