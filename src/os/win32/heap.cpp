#include "os/heap.h"

namespace qv::os {

// The Windows heap gives blocks this large their own virtual memory and frees it with them, and it
// decommits free pages by itself: nothing to hand back or to set.
void release_free_memory() {}

void map_large_blocks_apart() {}

void share_arenas() {}

}  // namespace qv::os
