// The "key value" line walk behind every key-value cgroup file.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/lines.h"
#include "base/quote.h"
#include "cgroup/text.h"

namespace cgroup {

// Lines this long or longer end the walk, as they would overflow a line
// scanner; what came before them is kept.
inline constexpr size_t kMaxKVLine = 65536;

// Calls fn(key, value) for each well-formed line in file order: the key is
// the text before the first space, the value the trimmed rest as an
// unsigned decimal. Later calls for the same key should replace earlier ones.
template <typename Fn>
void ForEachKV(std::string_view text, Fn&& fn) {
  for (std::string_view line : base::Lines(text)) {
    if (line.size() >= kMaxKVLine) return;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    uint64_t v = 0;
    if (!base::ParseUint64(base::TrimSpace(line.substr(sp + 1)), &v)) continue;
    fn(line.substr(0, sp), v);
  }
}

}  // namespace cgroup
