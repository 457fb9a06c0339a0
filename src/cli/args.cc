/*
 * Builds the help text and usage errors of the commands and applies their two rules on left-over
 * words. AccountArg takes the first word and warns about the others; ParseCommand refuses any word
 * beyond the one account it may take. Such a refusal goes through UsageError, whose exit status
 * ParseCommand passes on.
 */
#include "cli/args.h"

#include "base/quote.h"
#include "cli/when.h"

namespace cli {

std::string HelpText(const Help& h) {
  std::string text = std::string(h.name) + ": " + std::string(h.summary) + "\n  varnholt-lve " + std::string(h.name) +
                     " " + std::string(h.usage) + "\n  example: " + std::string(h.example) + "\n";
  if (h.times) text += "  a TIME is " + std::string(kTimeForms) + "\n";
  return text;
}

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

std::optional<int> ParseCommand(base::FlagSet& fs, const Help& help, const std::vector<std::string>& args,
                                std::ostream& err, std::string* account) {
  fs.Intersperse();
  fs.Describe(HelpText(help));
  if (auto code = fs.Parse(args, err)) return code;
  const std::vector<std::string>& words = fs.Args();
  // Counts the words accounted for, which makes it the index of the first unexpected one: without
  // an account that is words[0], with "alice bob" it is words[1], bob.
  size_t taken = 0;
  // With no words left *account keeps its value, so a command that needs a name must check for it.
  if (account != nullptr && !words.empty()) {
    *account = words[0];
    taken = 1;
  }
  if (words.size() > taken) {
    const std::string& extra = words[taken];
    std::string why = account == nullptr ? std::string(help.name) + " takes no ACCOUNT"
                                         : "the ACCOUNT is " + base::Quote(words[0]) + " and only one is taken";
    return UsageError(fs, err, "unexpected argument " + base::Quote(extra) + ": " + why);
  }
  return std::nullopt;
}

int UsageError(const base::FlagSet& fs, std::ostream& err, const std::string& complaint) {
  err << complaint << "\n" << fs.Usage();
  return 2;
}

}  // namespace cli
