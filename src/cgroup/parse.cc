// Pure parsers of cgroup v2 file text.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/lines.h"
#include "base/quote.h"
#include "cgroup/cgroup.h"
#include "cgroup/kv.h"
#include "cgroup/text.h"

namespace cgroup {

namespace {

// from_chars accepts no leading plus, so a single one is stripped first; "+-5" keeps its plus and
// fails. The whole text must be consumed, so "10x" is refused.
bool parseFloat(std::string_view s, double* out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits "key=value" at the first "="; false without one.
bool splitPair(std::string_view field, std::string_view* key, std::string_view* value) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return false;
  *key = field.substr(0, eq);
  *value = field.substr(eq + 1);
  return true;
}

}  // namespace

// Zero stands for "max" and for text that does not parse as well as for a real 0, so a caller
// cannot tell the three apart.
uint64_t ParseUint(std::string_view text) {
  text = base::TrimSpace(text);
  uint64_t v = 0;
  if (text == "max" || !base::ParseUint64(text, &v)) return 0;
  return v;
}

std::map<std::string, uint64_t> ParseKV(std::string_view text) {
  std::map<std::string, uint64_t> out;
  ForEachKV(text, [&](std::string_view k, uint64_t v) { out[std::string(k)] = v; });
  return out;
}

IOStat ParseIOStat(std::string_view text) {
  IOStat s;
  for (std::string_view line : base::Lines(text)) {
    NextField(&line);  // the device: every device is summed
    std::string_view key, value;
    for (std::string_view f = NextField(&line); !f.empty(); f = NextField(&line)) {
      uint64_t v = 0;
      // A field without "=" or with a value that is not a number is skipped alone; the rest of the
      // line still counts.
      if (!splitPair(f, &key, &value) || !base::ParseUint64(value, &v)) continue;
      if (key == "rbytes")
        s.ReadBytes += v;
      else if (key == "wbytes")
        s.WriteBytes += v;
      else if (key == "rios")
        s.ReadIOs += v;
      else if (key == "wios")
        s.WriteIOs += v;
    }
  }
  return s;
}

// The quota as a percentage of one CPU, rounded by adding a half before truncation: "150000
// 100000" gives 1.5 * 100 + 0.5 = 150.5, so 150. Zero means no usable limit: "max", a missing
// period, a third field or a number that fails to parse.
int64_t ParseCPUMax(std::string_view text) {
  std::string_view quota = NextField(&text), period = NextField(&text);
  if (period.empty() || !NextField(&text).empty() || quota == "max") return 0;
  double q = 0, p = 0;
  if (!parseFloat(quota, &q) || !parseFloat(period, &p) || p == 0) return 0;
  return TruncInt64(q / p * 100 + 0.5);
}

std::map<std::string, uint64_t> ParseIOMax(std::string_view text, std::string_view dev) {
  std::map<std::string, uint64_t> out;
  for (std::string_view line : base::Lines(text)) {
    std::string_view device = NextField(&line);
    if (device.empty() || device != dev) continue;
    std::string_view key, value;
    for (std::string_view f = NextField(&line); !f.empty(); f = NextField(&line)) {
      uint64_t v = 0;
      // A "max" leaves its key out of the map, so an absent key means no limit was read.
      if (!splitPair(f, &key, &value) || value == "max" || !base::ParseUint64(value, &v)) continue;
      out[std::string(key)] = v;
    }
    break;
  }
  return out;
}

void ParseProcs(std::string_view text, std::vector<int64_t>* out) {
  for (std::string_view f = NextField(&text); !f.empty(); f = NextField(&text)) {
    int64_t pid = 0;
    // Appends without clearing, so the pids of several groups can gather in one vector.
    if (base::ParseInt64(f, &pid)) out->push_back(pid);
  }
}

// Only an explicit "populated 0" reads as empty; text that is empty or lacks the key counts as
// populated.
bool ParsePopulated(std::string_view text) {
  bool zero = false;
  ForEachKV(text, [&](std::string_view k, uint64_t v) {
    if (k == "populated") zero = v == 0;
  });
  return !zero;
}

}  // namespace cgroup
