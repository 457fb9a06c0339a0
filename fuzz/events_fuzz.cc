// Netlink datagrams of the process-event connector. Only the kernel may
// send them, but a truncated or garbled one must still never be read past
// its end. A pid takes a whole message of at least 60 bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz.h"
#include "placer/procconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int64_t> pids = placer::ParseEvents(std::span<const uint8_t>(data, size));
  FUZZ_CHECK(pids.size() <= size / 16);
  FUZZ_CHECK(pids.size() <= size / 60);
  for (int64_t pid : pids) FUZZ_CHECK(pid >= 0 && pid <= UINT32_MAX);
  return 0;
}
