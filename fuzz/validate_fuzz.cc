// Task validation, the only check between a controller's answer and a root
// shell script. Input: a desired-state document when it starts with "{",
// else one task as NUL-separated fields (id, type, server, current, serial,
// php...). A task that passes carries only the words and patterns allowed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "records/codec.h"
#include "tasks/validate.h"

namespace {

bool safeChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+' || c == '/' || c == '=';
  });
}

void check(const records::Task& t) {
  if (!tasks::Validate(t)) return;
  FUZZ_CHECK(tasks::validID(t.ID));
  FUZZ_CHECK(t.ID.find('/') == std::string::npos && t.ID.find('.') == std::string::npos);
  FUZZ_CHECK(!tasks::Action(t.Type).empty());
  const records::Payload& p = t.Payload;
  FUZZ_CHECK(!p.Server.empty() && safeChars(p.Server) && safeChars(p.Current) && safeChars(p.Serial));
  if (p.PHP) {
    FUZZ_CHECK(p.PHP->size() <= 12);
    for (const std::string& v : *p.PHP) FUZZ_CHECK(v.size() == 3 && safeChars(v));
  }
}

records::Task split(std::string_view text) {
  std::vector<std::string> f = fuzz::SplitNul(text);
  f.resize(std::max<size_t>(f.size(), 5));
  records::Task t;
  t.ID = f[0];
  t.Type = f[1];
  t.Payload.Server = f[2];
  t.Payload.Current = f[3];
  t.Payload.Serial = f[4];
  if (f.size() > 5) t.Payload.PHP.emplace(f.begin() + 5, f.end());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (text.starts_with("{")) {
    auto d = records::DecodeDesired(text);
    if (d)
      for (const records::Task& t : d->Tasks) check(t);
    return 0;
  }
  check(split(text));
  return 0;
}
