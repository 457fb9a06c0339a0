#include "agent/heap.h"

// <cstdlib> first: __GLIBC__ comes from the C library's own headers, and
// without one of them before the test the trim below compiles to nothing.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace agent {

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace agent
