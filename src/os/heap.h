#pragma once
// The allocator's free memory. After work on a large document (a subscription of thousands of
// nodes read, built and sent) the allocator keeps what that work freed for later, spread over the
// arenas of the threads that did it; handing it back lets the resident size fall to what is in use.
#include <cstddef>

namespace qv::os {

// Documents from this size on leave enough behind to be worth handing back.
inline constexpr size_t kLargeDocument = 1 << 20;

// Hands the free memory of every arena back to the system.
void release_free_memory();

// Blocks from kLargeBlock on get pages of their own, which go back to the system when the block
// is freed. Called once at start: glibc would otherwise raise that bound to the largest block freed
// so far, and keep the next subscription text or configuration of that size in its heap.
void map_large_blocks_apart();
inline constexpr size_t kLargeBlock = 4 << 20;

// Threads share at most kArenas arenas. glibc gives each thread one of its own, up to eight per
// core: a large tree is then built and freed in whichever arenas the pool threads of that command
// hold, each arena keeps the pages its leftovers pin, and a trim cannot give those back. Eight are
// as many as a large document is read on at once. Called before other threads exist: once the
// process has more than eight arenas, glibc keeps the bound it chose then.
void share_arenas();
inline constexpr int kArenas = 8;

}  // namespace qv::os
