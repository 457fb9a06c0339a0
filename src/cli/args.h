// What the operator's commands do with the words after their flags. Flags
// end at the first word that is not one, so a flag written after the
// account name would otherwise be dropped without a word.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cli {

// One warning line on err: "varnholt-lve: warning: TEXT".
void Warn(std::ostream& err, const std::string& text);

// The account name: the first word left after the flags ("" when none).
// Words after it are ignored, with one warning line naming them
// ("ignored: -json bob (flags go before the account name)").
std::string AccountArg(const std::vector<std::string>& rest, std::ostream& err);

}  // namespace cli
