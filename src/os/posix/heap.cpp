#include "os/heap.h"

#include <malloc.h>

namespace qv::os {

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void map_large_blocks_apart() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
#endif
}

void share_arenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace qv::os
