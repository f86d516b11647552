/*
 * Keeps the exit address and its record fresh from a background loop and serves two commands that
 * act at once. ip_info_refresher runs IpRefresher::cycle, then sleeps for the number of steps it
 * returned. A command raises IP_REFRESH_REQUESTED to cut that sleep short and to permit a full
 * look-up before its 25 s spacing has passed. Loop and commands share only that flag and the two
 * caches.
 */
#include "subs/ip_probe.h"

#include <algorithm>
#include <thread>

#include "core/core_process.h"
#include "shell/files.h"
#include "shell/log.h"
#include "subs/ip_lookup.h"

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

namespace {

// The record's address, none when it has no text query.
std::optional<std::string> query_of(const std::optional<json>& info) {
  if (!info || !info->is_object()) return std::nullopt;
  auto it = info->find("query");
  if (it == info->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void store(const std::string& ip, const json& info) {
  write_cache(EXIT_IP_CACHE, ip);
  write_cache(IP_INFO_CACHE, json_compact(info));
}

}  // namespace

IpRefresher IpRefresher::real() {
  return IpRefresher{.core_alive = core::core_alive,
                     .system_proxy = core::outgoing_system_proxy,
                     .quick_lookup = quick_ip_lookup,
                     .full_lookup = lookup_ip_info,
                     .now_millis = shell::now_millis};
}

uint32_t IpRefresher::cycle() {
  bool requested = IP_REFRESH_REQUESTED.exchange(false);
  bool updated = false;
  if (!core_alive()) {
    write_cache(EXIT_IP_CACHE, "");
    write_cache(IP_INFO_CACHE, "");
  } else {
    auto proxy = system_proxy();
    auto quick = quick_lookup(proxy);
    // An unchanged address is not stored again while a record exists, since the quick record would
    // replace the full one.
    if (auto ip = query_of(quick); ip && (read_cache(EXIT_IP_CACHE) != *ip || read_cache(IP_INFO_CACHE).empty())) {
      store(*ip, *quick);
      updated = true;
    }
    uint64_t now = now_millis();
    // A clock that was set back gives 0 here instead of wrapping to a huge unsigned number.
    uint64_t since = now > last_full_ms ? now - last_full_ms : 0;
    // Through a proxy the country service alone says little: the full information, at most every 25 s.
    if (proxy && (requested || since > 25000)) {
      // Noted before the call, so a failed full look-up also waits out the 25 s unless a request
      // comes.
      last_full_ms = now;
      auto full = full_lookup(proxy);
      if (auto ip = query_of(full)) {
        store(*ip, *full);
        failures = 0;
        return 30;
      }
    }
  }
  if (updated) {
    failures = 0;
    return 30;
  }
  failures += 1;
  // Failures 1, 2 and 3 give 20, 40 and 80 steps, which is 10, 20 and 40 s at half a second each.
  // Finding the same address again without a full look-up counts here too.
  uint32_t wait = 10u << std::min(failures, 3u);
  failures = std::min(failures, 5u);
  return wait;
}

bool ip_refresh_wait(uint32_t steps, std::chrono::milliseconds step) {
  for (uint32_t i = 0; i < steps; ++i) {
    if (IP_REFRESH_REQUESTED.load(std::memory_order_acquire)) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

void ip_info_refresher() {
  IpRefresher r = IpRefresher::real();
  for (;;) {
    uint32_t wait = 30;
    // A fault in one cycle is logged by the guard; the thread goes on.
    shell::run_guarded("ip_info_refresher", [&] { wait = r.cycle(); });
    ip_refresh_wait(wait);
  }
}

json ip_refresh() {
  // Emptied before the flag is raised: the other order could wipe a result the refresher had just
  // stored.
  write_cache(EXIT_IP_CACHE, "");
  write_cache(IP_INFO_CACHE, "");
  IP_REFRESH_REQUESTED.store(true, std::memory_order_release);
  return nullptr;
}

json ip_probe_now() {
  auto info = quick_ip_lookup(core::outgoing_system_proxy());
  // The refresher then also fetches the full information when a system proxy is in force.
  IP_REFRESH_REQUESTED.store(true, std::memory_order_release);
  auto ip = query_of(info);
  if (!ip) return json{{"exit_ip", ""}, {"ip_info", nullptr}};
  store(*ip, *info);
  return json{{"exit_ip", *ip}, {"ip_info", *info}};
}

}  // namespace qv::subs
