/*
 * Runs passwd texts, well-formed and broken, through agent::PasswdUIDs and compares the names and
 * uids it finds with a table.
 */
#include "agent/passwd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using Got = std::map<std::string, int64_t>;

// Copied into an ordered map, so that the comparison does not depend on the container PasswdUIDs
// returns.
Got Parse(std::string_view text) {
  auto m = agent::PasswdUIDs(text);
  return Got(m.begin(), m.end());
}

// A uid that cannot be read keeps its name with 0, while a line without a uid field, such as
// only:one, gives no entry.
TEST(PasswdUIDs, Table) {
  struct Case {
    const char* name;
    const char* text;
    Got want;
  } cases[] = {
      {"empty", "", {}},
      {"plain",
       "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n",
       {{"root", 0}, {"alice", 1001}}},
      {"last line without newline", "bob:x:1002:1002::/home/bob:/bin/sh", {{"bob", 1002}}},
      {"uid is the last field", "carol:x:1003", {{"carol", 1003}}},
      {"the first entry of a name counts",
       "dave:x:1004:1004::/:/bin/sh\ndave:x:2004:2004::/:/bin/sh\n",
       {{"dave", 1004}}},
      {"signs and words read as 0",
       "e1:x:-5:0::/:\ne2:x:+7:0::/:\ne3:x:abc:0::/:\ne4:x::0::/:\n",
       {{"e1", 0}, {"e2", 0}, {"e3", 0}, {"e4", 0}}},
      {"lines without a uid field are skipped", "garbage\nonly:one\n\nfrank:x:1005:1005::/:\n", {{"frank", 1005}}},
      {"uid beyond int64 reads as 0", "gina:x:99999999999999999999:0::/:\n", {{"gina", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.name;
}

}  // namespace
