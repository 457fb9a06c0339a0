/*
 * Turns numbers into the short texts the commands print: sizes, rates, limits, ages, times and
 * fault lists. Fixed does the rounding for human, which in turn serves the limit and rate forms
 * with binary units. In the limit forms zero or less means no limit and prints as ∞. The functions
 * keep no state between calls.
 */
#include "cli/format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/time.h"

namespace cli {

std::string Fixed(double v, int decimals) {
  char buf[400];  // room for the largest double written in full
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // snprintf returns the length it wanted, not what it wrote, and a negative number on failure.
  // The clamp to 0..399 keeps the string inside buf and turns a failure into an empty string.
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

std::string human(double v) {
  static constexpr char kUnits[] = "BKMGT";
  size_t unit = 0;
  // Stops at T, the last letter, so larger values just grow there. 1572864 is divided twice to 1.5
  // and gets M; a negative value is not scaled and stays in B.
  while (v >= 1024 && unit + 1 < sizeof kUnits - 1) {
    v *= 1.0 / 1024;
    unit++;
  }
  std::string s = Fixed(v, 1);
  if (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s + kUnits[unit];
}

std::string lim(int64_t v, std::string_view suffix) {
  if (v <= 0) return "∞";
  return std::to_string(v) + std::string(suffix);
}

std::string limMB(int64_t mb) { return mb <= 0 ? "∞" : human(static_cast<double>(mb) * 1048576); }

std::string limIO(int64_t mbps) { return mbps <= 0 ? "∞" : human(static_cast<double>(mbps) * 1000000); }

std::string limIOPanel(int64_t mbps) { return mbps <= 0 ? "∞" : std::to_string(mbps) + "MB/s"; }

std::string IOBpsPanel(uint64_t bps) {
  if (bps == 0) return "∞";
  if (bps % 1000000 == 0) return std::to_string(bps / 1000000) + "MB/s";
  return human(static_cast<double>(bps)) + "/s";
}

std::string FormatAge(int64_t seconds) {
  struct Unit {
    int64_t size;
    char name;
  };
  static constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  if (seconds < 60) return std::to_string(seconds) + "s";
  // The two largest units that apply: enough to judge, short to read.
  for (size_t i = 0; i + 1 < std::size(kUnits); i++) {
    if (seconds < kUnits[i].size) continue;
    const Unit& big = kUnits[i];
    const Unit& small = kUnits[i + 1];
    // 312 skips d and h, then gives 312 / 60 = 5 and 312 % 60 / 1 = 12: "5m12s". What is left
    // below the second unit is dropped, not rounded.
    return std::to_string(seconds / big.size) + big.name + std::to_string(seconds % big.size / small.size) + small.name;
  }
  return std::to_string(seconds) + "s";  // not reached: seconds >= 60 meets a unit
}

std::string StaleFinding(int64_t age, int64_t sampleSeconds) {
  return "status data is " + FormatAge(age) + " old, the daemon rewrites it every " + std::to_string(sampleSeconds) +
         "s";
}

std::string LocalTime(int64_t sec) { return base::FormatRFC3339Nano(base::Time{sec, 0, 0, 0}.Local()); }

std::array<std::pair<const char*, int64_t>, 7> FaultCounts(const records::Faults& f) {
  std::array<std::pair<const char*, int64_t>, 7> out;
  // A change in the number of fault classes stops the build here until both signatures follow.
  static_assert(records::kFaultClasses.size() == out.size());
  for (size_t i = 0; i < out.size(); i++)
    out[i] = {records::kFaultClasses[i].name.data(), f.*records::kFaultClasses[i].count};  // names are literals
  return out;
}

std::string FaultClasses(const records::Faults& f) {
  std::string out;
  for (const auto& [name, n] : FaultCounts(f)) {
    if (n <= 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
    // Appended piece by piece: GCC 12 at -O3 takes "(" + text for an
    // overlapping copy (a -Wrestrict false positive).
    if (n > 1) {
      out += '(';
      out += std::to_string(n);
      out += ')';
    }
  }
  return out;
}

}  // namespace cli
