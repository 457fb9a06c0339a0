// Every cgroup v2 file parser over the same text. They never fail: bad
// lines are skipped, and nothing may read past the text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup/cgroup.h"
#include "cgroup/kv.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  (void)cgroup::ParseUint(text);
  (void)cgroup::ParseCPUMax(text);
  (void)cgroup::ParseIOStat(text);
  (void)cgroup::ParsePopulated(text);

  for (const auto& [key, value] : cgroup::ParseKV(text)) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && key.find(' ') == std::string::npos);
    FUZZ_CHECK(key.size() < cgroup::kMaxKVLine);
  }

  // The device of the first line, as the reader would be asked for it.
  std::string_view rest = text;
  std::string_view dev = cgroup::NextField(&rest);
  for (std::string_view d : {dev, std::string_view("8:0")}) {
    for (const auto& [key, value] : cgroup::ParseIOMax(text, d)) FUZZ_CHECK(key.find('=') == std::string::npos);
  }

  std::vector<int64_t> pids{-1};
  cgroup::ParseProcs(text, &pids);
  FUZZ_CHECK(pids.front() == -1);
  FUZZ_CHECK(pids.size() - 1 <= size / 2 + 1);
  return 0;
}
