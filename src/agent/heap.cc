#include "agent/heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace agent {

// glibc raises its mmap threshold to the size of every large block freed
// (up to 32 MiB), so after the first report cycle the cycle's large buffers
// (the encoded body, the answer, the status text) come from the heap, where
// what they leave free stays resident between trims, and a backlog's cycle
// lifts the threshold for good. A fixed threshold keeps each of them in a
// mapping of its own, returned to the system when freed.
void TuneHeap() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace agent
