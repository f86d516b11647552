/*
 * Measures download speed in two ways and manages the temporary core listeners the second way
 * needs. Both ways go through stream_get, which counts body bytes and lets a callback end the
 * transfer: the line test divides by the time since the request began, the node test by the time
 * since the response head. A node run is bw_node_prepare, then bw_node_test for its ports, then
 * bw_node_finish. The listener list takes effect only through a config build followed by a reload,
 * so prepare and finish hold CORE_LIFECYCLE across both.
 */
#include "core/bandwidth.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "core/config.h"
#include "core/controller.h"
#include "core/core_process.h"
#include "core/sysproxy.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/service.h"
#include "subs/landing_store.h"

namespace qv::core {
namespace http = os::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Tested only when a piece of the body arrives; a line that goes silent is left to the request's
// read timeout.
constexpr auto kLineLimit = 8000ms;
constexpr uint64_t kLineMaxBytes = 104'857'600;  // 100 MiB
constexpr uint64_t kLineMinBytes = 524'288;      // 512 KiB
constexpr auto kNodeLimit = 2000ms;
// Twice the largest size asked of a node source, so it cuts off only a server that sends more than
// was requested.
constexpr uint64_t kNodeMaxBytes = 4'194'304;  // 4 MiB
constexpr uint64_t kNodeMinBytes = 32'768;

// The run whose listeners BW_TEST_LISTENERS holds; changed only under CORE_LIFECYCLE.
uint64_t BW_RUN = 0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
uint64_t whole_ms(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One streamed GET. The body is counted and dropped; keep_going is asked after each piece.
struct Download {
  bool answered = false;  // a head with a status below 400 came
  std::string error;      // why not, when not
  uint64_t bytes = 0;
  // head is set once a response head arrives, even one with an error status; differences against
  // it mean something only when answered is true.
  Clock::time_point start, head, stop;
};

// Runs the request to its end in the calling thread, so the callbacks may hold references to the
// locals here. An error status ends the transfer from on_head, before any of the body is counted.
Download stream_get(http::Request req, const std::function<bool(const Download&)>& keep_going) {
  Download d;
  bool stopped = false;
  req.on_head = [&](const http::Response& r) {
    d.head = Clock::now();
    if (r.status >= 400) {
      d.error = "HTTP status " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
      return false;
    }
    d.answered = true;
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    d.bytes += piece.size();
    if (keep_going(d)) return true;
    // Taken at the moment of stopping, so the time the client needs to wind the request up does
    // not lower the measured speed.
    d.stop = Clock::now();
    stopped = true;
    return false;
  };
  d.start = Clock::now();
  auto r = http::request(req);
  if (!stopped) d.stop = Clock::now();
  // A failure after the head is a read that failed: what came until then still counts.
  if (!r && !d.answered && d.error.empty()) d.error = r.error();
  return d;
}

http::Request plain_get(std::string url, const std::optional<http::Proxy>& proxy,
                        std::chrono::milliseconds connect, std::chrono::milliseconds read) {
  http::Request req;
  req.url = std::move(url);
  req.connect_timeout = connect;
  req.read_timeout = read;
  req.proxy = proxy;
  return req;
}

// The system proxy as the client's proxy; an address the client cannot use means direct.
std::optional<http::Proxy> system_proxy_for_client() {
  auto sys = outgoing_system_proxy();
  if (!sys) return std::nullopt;
  // The round trip through text lets the client's own parser decide which addresses it can use.
  auto p = http::parse_proxy_address(sys->url());
  if (!p) return std::nullopt;
  return *p;
}

struct LineSource {
  std::string url;
  const char* label;
};

// Order matters: bandwidth_test takes the first source that delivers enough and does not ask the
// later ones.
std::vector<LineSource> line_sources() {
  const std::string iso = "/ubuntu-releases/22.04/ubuntu-22.04.5-live-server-amd64.iso";
  return {{"http://" + shell::service_setting("speedtest_host") + "/__down?bytes=104857600", "Cloudflare"},
          {"http://" + shell::service_setting("mirror_host_1") + iso, "华为云镜像"},
          {"http://" + shell::service_setting("mirror_host_2") + iso, "网易镜像"}};
}

// build_core_config copies this list under the same mutex. An empty list makes the next build
// write no test listeners.
void set_listeners(std::vector<std::pair<std::string, uint16_t>> pairs) {
  std::lock_guard lk(BW_TEST_LISTENERS.mu);
  BW_TEST_LISTENERS.value = std::move(pairs);
}

// config.yaml built afresh, as text for the controller.
expected<std::string, std::string> built_config_text() {
  // The build writes config.yaml and returns its path; the text is then read back from there. Both
  // callers hold CORE_LIFECYCLE from before this call until after their reload.
  auto built = build_core_config();
  if (!built) return unexpected(built.error());
  auto text = shell::read_file(*built);
  if (!text) return unexpected(std::string("读取 config.yaml 失败"));
  return *text;
}

}  // namespace

// Tries the sources in turn. One that does not answer, or delivers less than 512 KiB, is passed
// over, and the error comes only when none is left.
expected<json, std::string> bandwidth_test(std::string_view mode) {
  if (mode != "down") return unexpected(std::string("当前只支持下行测速"));
  auto proxy = system_proxy_for_client();
  for (const auto& src : line_sources()) {
    bool limited = false;
    Download d = stream_get(plain_get(src.url, proxy, 4s, 10s), [&](const Download& d) {
      // Reaching the byte cap is a finished measurement, so limited stays false; it becomes true
      // only when the 8 s bound ends the transfer.
      if (d.bytes >= kLineMaxBytes) return false;
      limited = Clock::now() - d.start > kLineLimit;
      return !limited;
    });
    if (!d.answered) continue;
    double secs = seconds(d.stop - d.start);
    if (d.bytes < kLineMinBytes || secs <= 0) continue;
    // Megabits of 1,000,000 bits, rounded to one decimal: 52,428,800 bytes in 4 s are 104.8576,
    // reported as 104.9.
    double mbps = std::round(static_cast<double>(d.bytes) * 8 / secs / 1e6 * 10) / 10;
    shell::append_app_log(
        fmt::format("[speed] 下行 {:.1f} Mbps · {} · {:.1f}s · {}", mbps, src.label, secs, d.bytes));
    // ms is the wait from the start of the request to its response head, capped at 9999;
    // elapsed_ms covers the whole transfer.
    return json{{"mbps", mbps},
                {"bytes", d.bytes},
                {"ms", std::min<uint64_t>(whole_ms(d.head - d.start), 9999)},
                {"elapsed_ms", whole_ms(d.stop - d.start)},
                {"src", src.label},
                {"limited", limited}};
  }
  return unexpected(std::string("所有测速源都不可达（检查网络或代理是否可用）"));
}

// Puts the listeners into the list, builds a config that contains them and reloads the core with
// it. A failure at either step clears the list again, so later builds do not carry the ports
// along.
expected<json, std::string> bw_node_prepare(const std::vector<std::string>& names) {
  if (names.empty()) return unexpected(std::string("没有要测速的节点"));
  if (names.size() > kBwMaxNodes) return unexpected(std::string("一次最多测 80 个节点"));
  if (subs::load_landing_store().enabled)
    return unexpected(
        std::string("落地 IP 已开启：带宽测速会临时用节点 IP 下载数据，已禁用。要测速请先关闭落地"));
  // No other build or reload may land between this run's build and its reload.
  std::lock_guard life(CORE_LIFECYCLE);
  // With at most 80 names the ports run from 20001 to 20080, so the cast to 16 bits loses nothing.
  std::vector<std::pair<std::string, uint16_t>> pairs;
  for (size_t i = 0; i < names.size(); ++i)
    pairs.emplace_back(names[i], static_cast<uint16_t>(kBwFirstPort + i));
  // Must come before the build, which reads the list to write the listeners section.
  set_listeners(pairs);
  // Counted up even if the build then fails: the previous run's listeners have just been replaced
  // in the list, so its number must already be out of date.
  uint64_t run = ++BW_RUN;
  auto text = built_config_text();
  if (!text) {
    // The core has not been given anything yet, so clearing the list is enough here.
    set_listeners({});
    return unexpected(text.error());
  }
  if (auto r = reload_core_config(*text); !r) {
    // Scrubbed before the rollback build, while config.yaml still holds the text the core refused
    // and its passwords can be looked up there.
    std::string why = scrub_secrets(r.error());
    set_listeners({});
    // The rejected build already stands in config.yaml, so going back means building again without
    // listeners as well as reloading. The result is ignored; the caller gets the first error.
    if (auto back = built_config_text()) (void)reload_core_config(*back);
    shell::append_app_log("[bw] 内核拒绝测速配置，已回滚：" + why);
    return unexpected("内核不接受测速端口配置：" + why);
  }
  shell::append_app_log(fmt::format("[bw] 已开 {} 个测速端口", names.size()));
  json out = json::array();
  for (const auto& [name, port] : pairs) out.push_back(json{{"name", name}, {"port", port}, {"run", run}});
  return out;
}

uint64_t node_download_rate(const std::optional<http::Proxy>& proxy, uint16_t port) {
  const std::string host = "http://" + shell::service_setting("speedtest_host");
  // Differs from call to call, and with it each URL, so a cache keyed by URL has no earlier answer
  // to give.
  const uint64_t r = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const std::string sources[] = {
      fmt::format("{}/__down?bytes={}&r={}", host, 2097152, r),
      fmt::format("{}/__down?bytes={}&r={}", host, 1048576, r + 7),
      fmt::format("http://{}/1MB.zip?r={}", shell::service_setting("speedtest_alt_host"), r),
  };
  // Only a source that does not answer leads to the next one. The first that answers settles the
  // result, even when that is 0.
  for (const auto& url : sources) {
    // The 2 s count from the response head, so a slow connection through the node does not use up
    // the measuring time.
    Download d = stream_get(plain_get(url, proxy, 3s, 4s), [](const Download& d) {
      return Clock::now() - d.head <= kNodeLimit && d.bytes < kNodeMaxBytes;
    });
    if (!d.answered) {
      shell::append_app_log(fmt::format("[bw] 端口 {} 源不可用：{}", port, d.error));
      continue;
    }
    double secs = seconds(d.stop - d.head);
    // Below 32 KiB the sample counts as nothing. Otherwise 2,097,152 bytes in 0.5 s give 4,194,304
    // B/s.
    uint64_t rate =
        d.bytes < kNodeMinBytes || secs <= 0 ? 0 : static_cast<uint64_t>(static_cast<double>(d.bytes) / secs);
    shell::append_app_log(
        fmt::format("[bw] 端口 {} → {} 字节 / {:.2f}s = {} B/s", port, d.bytes, secs, rate));
    return rate;
  }
  return 0;
}

// Expects a port that bw_node_prepare opened; the request then leaves through the node that
// listener is pinned to.
uint64_t bw_node_test(uint16_t port) {
  auto proxy = http::parse_proxy_address("http://127.0.0.1:" + std::to_string(port));
  if (!proxy) return 0;
  return node_download_rate(*proxy, port);
}

// Without a run number the listeners are released whatever run they belong to. With one, a late
// call does no harm: after runs 3 and 4 were prepared, finishing 3 changes nothing and still
// reports success.
expected<std::string, std::string> bw_node_finish(std::optional<uint64_t> run) {
  std::lock_guard life(CORE_LIFECYCLE);
  // A newer run replaced this run's listeners already; they are that run's to release.
  if (run && *run != BW_RUN) return std::string("已释放测速端口");
  // Cleared before the build so that it writes no listeners. If the build or reload then fails,
  // the list stays empty and the next successful build leaves them out.
  set_listeners({});
  auto text = built_config_text();
  if (!text) return unexpected(text.error());
  if (auto r = reload_core_config(*text); !r)
    return unexpected("释放测速端口失败：" + scrub_secrets(r.error()));
  shell::append_app_log("[bw] 测速端口已释放");
  return std::string("已释放测速端口");
}

}  // namespace qv::core
