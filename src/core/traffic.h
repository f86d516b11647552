#pragma once
// The core's traffic counters, filled by one long-lived reader of the controller's /traffic stream
// and polled by the pages through get_traffic. Single words written without a lock.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace qv::core {

extern std::atomic<uint64_t> TRAFFIC_UP;          // bytes per second
extern std::atomic<uint64_t> TRAFFIC_DOWN;        // bytes per second
extern std::atomic<uint64_t> TRAFFIC_UP_TOTAL;    // bytes since the core started
extern std::atomic<uint64_t> TRAFFIC_DOWN_TOTAL;  // bytes since the core started
// The totals at the moment the system proxy was last switched on (written by sys_proxy_set).
extern std::atomic<uint64_t> PROXY_ON_UP_BASE;
extern std::atomic<uint64_t> PROXY_ON_DOWN_BASE;

// Thread body: reads /traffic while the core runs, forever.
void traffic_monitor();
// One line of the stream (without its line end) into the four stream counters.
void apply_traffic_line(std::string_view line);

// [up, down, upTotal, downTotal, upTotal - up base, downTotal - down base], differences at least 0.
json get_traffic();

}  // namespace qv::core
