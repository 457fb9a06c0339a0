// The persisted state read at start-up and by sweep: a damaged file must
// fail cleanly, and a good one must read back the same after a rewrite.
#include <cstdint>

#include "fuzz.h"
#include "store/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = store::DecodePersisted(fuzz::Text(data, size));
  if (!p) {
    FUZZ_CHECK(!p.error().message().empty());
    return 0;
  }
  auto text = store::EncodePersisted(p->Desired, p->Applied);
  FUZZ_CHECK(text.has_value());
  auto again = store::DecodePersisted(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->HasApplied);
  FUZZ_CHECK(again->Desired == p->Desired);
  FUZZ_CHECK(again->Applied == p->Applied);
  return 0;
}
