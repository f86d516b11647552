/*
 * Holds two mutex-guarded texts and an atomic flag; readers receive a copy, so nothing refers into
 * a cache after unlocking.
 */
#include "subs/ip_cache.h"

namespace qv::subs {

TextCache EXIT_IP_CACHE;
TextCache IP_INFO_CACHE;
std::atomic<bool> IP_REFRESH_REQUESTED{false};

std::string read_cache(TextCache& cache) {
  std::lock_guard lk(cache.mu);
  return cache.text;
}

void write_cache(TextCache& cache, std::string text) {
  std::lock_guard lk(cache.mu);
  cache.text = std::move(text);
}

}  // namespace qv::subs
