/*
 * Table tests for the two text checks behind the entry process count: ReadStat takes the name and
 * parent PID from a stat line, and IsPHP decides from a name whether the process is PHP.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sampler/sampler.h"

namespace {

using sampler::ProcStat;

// The name runs from the first "(" to the last ")", so it may hold spaces and brackets. Malformed
// text gives nullopt, not a partial result.
TEST(ReadStat, Table) {
  struct Case {
    std::string text;
    std::optional<ProcStat> want;
  } cases[] = {
      {"1234 (php-fpm) S 1 1234 1234 0 -1 4194624 2157 0 0 0 3 2 0 0 20 0 1 0\n", ProcStat{"php-fpm", 1}},
      {"4321 (php-fpm: pool www) S 1234 1234 1234 0 -1\n", ProcStat{"php-fpm: pool www", 1234}},
      {"77 (a) b) R 12 77 77\n", ProcStat{"a) b", 12}},  // split at the last ")"
      {"9 ((sd-pam)) S 8 9\n", ProcStat{"(sd-pam)", 8}},
      {"5 () S 3", ProcStat{"", 3}},
      {"5 (x)S\t-1", ProcStat{"x", -1}},
      {"5 x S 1", std::nullopt},    // no "("
      {"5 )x( S 1", std::nullopt},  // last ")" before the "("
      {"5 (x S 1", std::nullopt},   // no ")"
      {"5 (x) S", std::nullopt},    // no parent field
      {"5 (x) S one 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sampler::ReadStat(c.text), c.want) << c.text;
}

// Matching is by case, and php-fpm may carry a version suffix while php-cgi may not.
TEST(IsPHP, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"php-fpm", true},
      {"php-fpm: pool www", true},
      {"php-fpm8.3", true},
      {"lsphp", true},
      {"lsphp:/home/a/", true},
      {"php-cgi", true},
      {"php-cgi8.1", false},
      {"php", false},
      {"PHP-FPM", false},
      {"nginx", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sampler::IsPHP(c.name), c.want) << c.name;
}

}  // namespace
