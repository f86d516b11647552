#pragma once
// The exit IP and its information as the public-IP refresher last found them (texts; "" while
// unknown), and the flag that asks the refresher for a fresh look-up.
#include <atomic>
#include <mutex>
#include <string>

namespace qv::subs {

struct TextCache {
  std::mutex mu;
  std::string text;
};

extern TextCache EXIT_IP_CACHE;
extern TextCache IP_INFO_CACHE;  // JSON text of the IpInfo record
extern std::atomic<bool> IP_REFRESH_REQUESTED;

// Short copies in and out under the cache's own lock.
std::string read_cache(TextCache& cache);
void write_cache(TextCache& cache, std::string text);

}  // namespace qv::subs
