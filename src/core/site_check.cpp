/*
 * Probes the sites of SITE_TABLE over HTTPS and reports for each whether it answered and how fast.
 * The full check runs one thread per site, so its length follows the slowest probe rather than the
 * sum; the single check runs the same probe on the caller's thread. The system proxy is read once
 * before the probes start, so all sites of a run are measured over the same route.
 */
#include "core/site_check.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "os/http.h"
#include "shell/log.h"
#include "shell/service.h"

namespace qv::core {
namespace http = os::http;
using namespace std::chrono_literals;

namespace {

// A failed probe reports 0 ms, so its elapsed time cannot pass for a speed.
json site_result(std::string_view key, std::string_view name, bool ok, uint64_t ms) {
  return json{{"key", key}, {"name", name}, {"ok", ok}, {"ms", ok ? ms : 0}};
}

}  // namespace

json site_probe_worker(const std::optional<SystemProxy>& proxy, const SiteEntry& site) {
  auto start = std::chrono::steady_clock::now();
  http::Request req;
  req.url = "https://" + shell::service_setting(fmt::format("site_{}", site.key)) + std::string(site.path);
  req.timeout = 4s;
  req.follow_redirects = true;
  // Test sites name their own trust anchor; otherwise the system's.
  req.ca_file = shell::service_setting("ca_file");
  if (proxy)
    if (auto p = http::parse_proxy_address(proxy->url())) req.proxy = *p;
  // Stays 0 until a response head arrives, which marks "no answer" in the test below.
  long status = 0;
  req.on_head = [&](const http::Response& r) {
    status = r.status;
    return false;  // the body is not read
  };
  auto r = http::request(req);
  // Any status from 1 to 399 counts: 204 is a success, 403 and 404 are not.
  bool ok = r && status > 0 && status < 400;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return site_result(site.key, site.label, ok, static_cast<uint64_t>(ms));
}

json run_site_checks() {
  auto proxy = outgoing_system_proxy();
  // Each thread writes only the slot of its own index, so no lock is needed and the answer keeps
  // the table's order.
  std::vector<std::optional<json>> results(SITE_TABLE.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < SITE_TABLE.size(); ++i) {
    try {
      threads.emplace_back([&results, i, proxy] {
        try {
          results[i] = site_probe_worker(proxy, SITE_TABLE[i]);
        } catch (...) {
          // A fault in one probe leaves its site out; the others still answer.
        }
      });
    } catch (const std::system_error&) {
      // No thread for this site: it is left out like a faulted one.
    }
  }
  // The threads refer to results, so all must be done before it is read or goes out of scope.
  for (auto& t : threads) t.join();
  json out = json::array();
  size_t ok = 0;
  for (auto& r : results)
    if (r) {
      // Adds 0 or 1. The total logged is out.size(), so a site left out lowers both the list and
      // the total.
      ok += (*r)["ok"].get<bool>();
      out.push_back(std::move(*r));
    }
  auto now = outgoing_system_proxy();
  shell::append_app_log(
      fmt::format("[svc] 检测完成 可用 {}/{} 出口={}", ok, out.size(), now ? now->address : "直连"));
  return out;
}

json service_check_one_job(std::string_view key) {
  auto proxy = outgoing_system_proxy();
  for (const auto& site : SITE_TABLE)
    if (site.key == key) return site_probe_worker(proxy, site);
  // An unknown key sends no request and comes back as a failed site, with the key as its name.
  return site_result(key, key, false, 0);
}

}  // namespace qv::core
