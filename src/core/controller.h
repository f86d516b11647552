#pragma once
// The core's REST controller at 127.0.0.1:19090: one fresh connection per request, each with its own
// whole-request time-out, every request carrying this run's secret as a Bearer token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "os/http.h"

namespace qv::core {

inline constexpr uint16_t kMixedPort = 17890;
inline constexpr uint16_t kControllerPort = 19090;

// "127.0.0.1:19090", as config.yaml names it.
std::string controller_address();
// "http://127.0.0.1:19090".
std::string controller_base();
// A random 128-bit value made once per program start; config.yaml carries it as `secret`.
// Never logged.
const std::string& controller_secret();

// A request to base + path carrying the secret; the caller adds time-outs and body.
os::http::Request controller_http_request(os::http::Method method, std::string_view path);

// One controller request. A status of 400 or more fails it with "HTTP status {code} {reason}" and
// the controller's own message after ": " when its answer carries one.
expected<os::http::Response, std::string> controller_request(os::http::Method method, std::string_view path,
                                                             const json* body,
                                                             std::chrono::milliseconds timeout);

// GET base + path decoded as JSON: "内核无响应：{}" when the request fails, the decoder's message
// when the answer is not JSON.
expected<json, std::string> controller_get(std::string_view path);
// The same, but the answer stays the text it came as (checked to be JSON), for replies that only pass
// through to a page.
expected<std::string, std::string> controller_get_text(std::string_view path);
// PUT /configs?force=true with the whole configuration text.
expected<void, std::string> reload_core_config(std::string_view text);
expected<void, std::string> reload_core_config(std::string&& text);
// A TCP connection to the controller port succeeds within 300 ms.
bool controller_port_open();

// Each UTF-8 byte other than A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// Points the core's GLOBAL group at the landing proxy, or at the target of the last MATCH rule.
// Only logs; never fails its caller.
void pin_global_group();
void pin_global_if_landing_enabled();

// Command bodies.
std::string mode_get();
expected<std::string, std::string> mode_set(std::string_view mode);
// The node and connection lists answer the core's text as a raw value (json_materialize reads it).
expected<json, std::string> nodes_list();
expected<std::string, std::string> node_select(std::string_view group, std::string_view name);
uint64_t speed_test_node(std::string_view name);
// The delay test's T in ms: the setting test_timeout when it is a non-negative integer, at most
// 600,000, so T + 2 s is always a real limit; 8000 otherwise.
uint64_t delay_test_timeout();
expected<json, std::string> connections_list();
expected<std::string, std::string> conn_close(std::string_view id);
expected<std::string, std::string> conn_close_all();

}  // namespace qv::core
