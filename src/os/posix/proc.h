#pragma once
// Shared by the posix backend files: the processes listed in /proc.
#include <cstdint>
#include <vector>

namespace qv::os::posix {

// The IDs of the processes running now, in /proc's order.
std::vector<uint32_t> proc_pids();

}  // namespace qv::os::posix
