/*
 * Reads the system clock as 100-nanosecond intervals since 1601, in UTC.
 */
#include "os/clock.h"

#include "os/win32/win.h"

namespace qv::os {

uint64_t system_time_intervals() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

}  // namespace qv::os
