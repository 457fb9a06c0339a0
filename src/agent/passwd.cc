/*
 * Finds uids by colon position, on views into the caller's text.
 */
#include "agent/passwd.h"

#include "base/lines.h"
#include "base/quote.h"

namespace agent {

std::unordered_map<std::string, int64_t> PasswdUIDs(std::string_view text) {
  std::unordered_map<std::string, int64_t> uids;
  for (std::string_view line : base::Lines(text)) {
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    size_t c3 = line.find(':', c2 + 1);
    // In "bob:x:1001:100" c2 is 5 and c3 is 10: four characters from 6.
    std::string_view field = line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
    int64_t uid = 0;
    if (!base::ParseInt64(field, &uid) || field[0] == '-' || field[0] == '+') uid = 0;
    // emplace leaves a name already present untouched, so the first entry wins.
    uids.emplace(std::string(line.substr(0, c1)), uid);
  }
  return uids;
}

}  // namespace agent
