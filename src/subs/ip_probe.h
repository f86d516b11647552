#pragma once
// The exit IP and its information as last found (texts; "" while unknown), the public-IP refresher
// thread that keeps them, and the two commands that empty or fill them at once.
//
// Each cache has its own lock, held only for a copy in or out and never together with the other,
// so a reader may briefly see a new exit IP beside the old information. IP_REFRESH_REQUESTED wakes
// the refresher; only the refresher clears it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/sysproxy.h"

namespace qv::subs {

struct TextCache {
  std::mutex mu;
  std::string text;
};

extern TextCache EXIT_IP_CACHE;
extern TextCache IP_INFO_CACHE;  // compact JSON of the IpInfo record
extern std::atomic<bool> IP_REFRESH_REQUESTED;

std::string read_cache(TextCache& cache);
void write_cache(TextCache& cache, std::string text);

// The refresher's cycle with what it depends on in reach, so its timing can be shown without waits.
struct IpRefresher {
  using Lookup = std::function<std::optional<json>(const std::optional<core::SystemProxy>&)>;
  std::function<bool()> core_alive;
  std::function<std::optional<core::SystemProxy>()> system_proxy;
  Lookup quick_lookup;
  Lookup full_lookup;
  std::function<uint64_t()> now_millis;

  uint32_t failures = 0;
  uint64_t last_full_ms = 0;

  // The program's own functions.
  static IpRefresher real();
  // One cycle; answers how many half-second steps to wait before the next: 30 after an update,
  // else 20, 40, 80, 80 ... as failures add up.
  uint32_t cycle();
};

// Sleeps up to steps times step, ending early once IP_REFRESH_REQUESTED is set; answers whether it did.
bool ip_refresh_wait(uint32_t steps, std::chrono::milliseconds step = std::chrono::milliseconds(500));
// Thread body, never returns.
void ip_info_refresher();

// Command bodies. ip_refresh empties both caches and wakes the refresher (the system-proxy switch does
// the same); ip_probe_now looks up at once and answers {exit_ip, ip_info}.
json ip_refresh();
json ip_probe_now();

}  // namespace qv::subs
