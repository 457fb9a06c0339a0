#include "agent/heap.h"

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
