/*
 * Gives wall-clock time in 100 ns units, with the Unix epoch at kUnixEpochIntervals; times before
 * the scale's zero give 0.
 */
#include "os/clock.h"

#include <time.h>

namespace qv::os {

uint64_t system_time_intervals() {
  constexpr int64_t kUnixEpochIntervals = 116'444'736'000'000'000;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t intervals = static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 + kUnixEpochIntervals;
  return intervals < 0 ? 0 : static_cast<uint64_t>(intervals);
}

}  // namespace qv::os
