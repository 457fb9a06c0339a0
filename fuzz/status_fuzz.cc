// The status file as the status command reads it (a daemon of another
// version, or a torn file, may have written it). Encoding what decoded is a
// fixed point after one round: times come back in UTC, figures exactly.
#include <cstdint>

#include "fuzz.h"
#include "store/statusfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = store::DecodeStatus(fuzz::Text(data, size));
  if (!s) {
    FUZZ_CHECK(!s.error().message().empty());
    return 0;
  }
  auto first = store::EncodeStatus(*s, 0);
  if (!first) return 0;  // a figure that is not finite ("1e999") cannot be written
  auto s2 = store::DecodeStatus(*first);
  FUZZ_CHECK(s2.has_value());
  auto second = store::EncodeStatus(*s2, 0);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  auto indented = store::EncodeStatus(*s2, 2);
  FUZZ_CHECK(indented.has_value());
  auto s3 = store::DecodeStatus(*indented);
  FUZZ_CHECK(s3.has_value());
  FUZZ_CHECK(s3->Accounts == s2->Accounts);
  return 0;
}
