#pragma once
// The system clock at its best precision.
#include <cstdint>

namespace qv::os {

// 100-nanosecond intervals since 1601-01-01 UTC (Windows: GetSystemTimePreciseAsFileTime); 0 for a
// clock set before 1601.
uint64_t system_time_intervals();

}  // namespace qv::os
