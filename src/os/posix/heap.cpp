#include "os/heap.h"

#include <malloc.h>

namespace qv::os {

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace qv::os
