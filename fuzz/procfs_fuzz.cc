// The placer's procfs reading: a process's "status" and "cgroup" texts. The
// input is used as both; the uids it yields choose the slice tested.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "placer/placer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  int64_t real = 0, effective = 0, saved = 0;
  bool ok = placer::parseUIDs(text, &real, &effective, &saved);
  if (ok) FUZZ_CHECK(text.find("Uid:") != std::string_view::npos);

  std::string_view path;
  if (!placer::parseCgroup(text, &path)) return 0;
  // The path is a view into the text, right after a "0::" at a line start.
  FUZZ_CHECK(path.data() >= text.data() + 3 && path.data() + path.size() <= text.data() + text.size());
  size_t at = static_cast<size_t>(path.data() - text.data());
  FUZZ_CHECK(text.substr(at - 3, 3) == "0::" && (at == 3 || text[at - 4] == '\n'));
  FUZZ_CHECK(path.find('\n') == std::string_view::npos);
  for (int64_t uid : {real, effective, int64_t{1001}}) {
    if (!placer::insideSlice(path, uid)) continue;
    std::string prefix = "/user.slice/user-" + std::to_string(uid) + ".slice";
    FUZZ_CHECK(path.starts_with(prefix));
    FUZZ_CHECK(path.size() == prefix.size() || path[prefix.size()] == '/');
  }
  return 0;
}
