// The trim hands freed heap pages back to the system: small blocks freed
// below one still in use (so that glibc cannot shrink the heap from its top
// by itself) stay resident until ReleaseFreeHeap.
#include "agent/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// glibc's own allocator only: a sanitizer's allocator keeps freed memory in
// quarantine, so the test is not built there (rather than skipped in every
// ASan run).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
long ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Heap, ReleaseFreeHeapReturnsFreedSmallBlocks) {
  constexpr size_t kBlock = 1000, kCount = 48 * 1024;  // about 48 MiB
  std::vector<char*> blocks;
  blocks.reserve(kCount);
  for (size_t i = 0; i < kCount; i++) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  char* pin = static_cast<char*>(std::malloc(kBlock));
  std::memset(pin, 1, kBlock);
  for (char* p : blocks) std::free(p);
  const long before = ResidentKiB();
  agent::ReleaseFreeHeap();
  const long after = ResidentKiB();
  std::free(pin);
  EXPECT_GT(before - after, 32 * 1024) << "resident " << before << " KiB before the trim, " << after << " after";
}
#endif

}  // namespace
