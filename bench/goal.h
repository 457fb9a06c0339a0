// The one line every benchmark prints for each of its goals, which
// scripts/bench gathers into its closing table and fails on when it says
// MISSED:
//   goal: <what, with the bound> measured: <figure> met
//   goal: <what, with the bound> measured: <figure> MISSED
// The figure is the measurement the verdict was drawn from, so a reader can
// see by how much a goal held or failed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace benchgoal {

// printf into a string (for the "what" and "measured" parts).
[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Prints the goal's line; returns met, so that a program can end non-zero
// on a miss if it wants to (scripts/bench reads the line either way).
inline bool Goal(const std::string& what, const std::string& measured, bool met) {
  std::printf("goal: %s measured: %s %s\n", what.c_str(), measured.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
  return met;
}

// The common shapes: a figure at most / at least its bound, printed with
// the format fmt (e.g. "%.2fx", "%.1f ms").
inline bool AtMost(const std::string& what, const char* fmt, double figure, double bound) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, figure);
  return Goal(what, buf, figure <= bound);
}
inline bool AtLeast(const std::string& what, const char* fmt, double figure, double bound) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, figure);
  return Goal(what, buf, figure >= bound);
}

}  // namespace benchgoal
