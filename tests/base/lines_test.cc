/*
 * Checks how base::Lines cuts a text, comparing what a range-for over it yields with a table.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> Collect(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Lines(text)) out.emplace_back(line);
  return out;
}

TEST(Lines, Table) {
  using V = std::vector<std::string>;
  // A final newline ends its line and opens no empty one: "a\n" gives one line, "\n\n" two.
  struct Case {
    std::string_view text;
    V want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {std::string_view("x\0y\nz", 5), {std::string("x\0y", 3), "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Collect(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
