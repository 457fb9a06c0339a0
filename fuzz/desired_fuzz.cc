// The controller's answer: any body must decode or fail cleanly, and what
// decodes must survive the writer the persisted state uses unchanged.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "records/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = records::DecodeDesired(fuzz::Text(data, size));
  if (!d) {
    FUZZ_CHECK(!d.error().message().empty());
    return 0;
  }
  std::string text;
  base::json::Writer w(&text);
  records::WriteDesired(w, *d);
  FUZZ_CHECK(w.ok());
  auto again = records::DecodeDesired(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
  return 0;
}
