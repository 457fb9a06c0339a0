// /proc/<pid>/stat: the process name is chosen by whoever runs the process
// and may hold spaces, parentheses and line breaks.
#include <cstdint>
#include <string_view>

#include "fuzz.h"
#include "sampler/sampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto st = sampler::ReadStat(text);
  if (!st) return 0;
  // The name lies strictly between the first "(" and the last ")".
  size_t open = text.find('(');
  FUZZ_CHECK(open != std::string_view::npos);
  FUZZ_CHECK(text.substr(open + 1, st->Comm.size()) == st->Comm);
  FUZZ_CHECK(text[open + 1 + st->Comm.size()] == ')');
  FUZZ_CHECK(text.rfind(')') == open + 1 + st->Comm.size());
  (void)sampler::IsPHP(st->Comm);
  return 0;
}
