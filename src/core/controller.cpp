#include "core/controller.h"

#include <fmt/format.h>

#include <algorithm>

#include <thread>

#include "common/random.h"
#include "common/text.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/core_process.h"
#include "os/net.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/service.h"
#include "shell/settings.h"
#include "subs/landing_store.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;
using os::http::Method;


// A body that is not a JSON object, or whose message is missing or empty, leaves just the status
// line. Status 404 with reason "Not Found" and {"message":"x"} gives "HTTP status 404 Not Found:
// x".
std::string failure_text(const os::http::Response& r) {
  std::string text = "HTTP status " + std::to_string(r.status);
  if (!r.reason.empty()) text += " " + r.reason;
  json body = json_parse_or_discarded(r.body);
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
      text += ": " + it->get<std::string>();
  }
  return text;
}

// For requests whose answer body does not matter: the response is dropped and only the error is
// passed on.
expected<void, std::string> send(Method m, std::string_view path, const json* body,
                                 std::chrono::milliseconds timeout) {
  auto r = controller_request(m, path, body, timeout);
  if (!r) return unexpected(r.error());
  return {};
}

// What GLOBAL should point at: the landing proxy when landing is on, else the last MATCH target.
std::optional<std::string> global_target() {
  auto store = subs::load_landing_store();
  if (store.enabled) {
    const subs::LandingItem* item = current_landing_item(store);
    // Landing on without a current item gives no target at all; the MATCH rules are not consulted
    // as a substitute.
    if (!item) return std::nullopt;
    return landing_proxy_name(*item);
  }
  // The rules come from config.yaml on disk, not from the running core. A missing file, unparsable
  // text or no rules list each mean no target.
  auto text = shell::read_file(core_config_path());
  if (!text) return std::nullopt;
  auto root = parse_yaml(*text);
  if (!root) return std::nullopt;
  const YamlValue* rules = root->get("rules");
  if (!rules || !rules->as_sequence()) return std::nullopt;
  const auto& seq = *rules->as_sequence();
  // Walks backwards so that the last usable MATCH wins. "MATCH, Proxy" gives "Proxy"; a bare
  // "MATCH," has an empty target and the walk goes on to earlier rules.
  for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
    const std::string* t = it->as_text();
    if (!t) continue;
    std::string_view rule = trim(*t);
    if (rule.size() > 5 && rule.starts_with("MATCH,")) {
      std::string_view target = trim(rule.substr(6));
      if (!target.empty()) return std::string(target);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string controller_address() { return fmt::format("127.0.0.1:{}", kControllerPort); }
std::string controller_base() { return "http://" + controller_address(); }

const std::string& controller_secret() {
  // A function-local static is initialised once even when threads race to the first call, so
  // requests and the written configuration agree on one value for the whole run.
  static const std::string secret = random_hex(16);
  return secret;
}

// The path is appended as it stands: it must begin with "/", and callers percent-encode names and
// ids in it themselves.
os::http::Request controller_http_request(Method method, std::string_view path) {
  os::http::Request req;
  req.method = method;
  req.url = controller_base() + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + controller_secret());
  return req;
}

namespace {

// body_text: a JSON text, or none for a request without a body.
expected<os::http::Response, std::string> controller_request_text(Method method, std::string_view path,
                                                                  std::optional<std::string> body_text,
                                                                  std::chrono::milliseconds timeout) {
  os::http::Request req = controller_http_request(method, path);
  req.timeout = timeout;
  if (body_text) {
    req.body = std::move(*body_text);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = os::http::request(req);
  if (!r) return unexpected(r.error());
  // An answer with an error status still arrives as a successful request, so it is turned into an
  // error here. Callers then have one test for both no answer and a refusal.
  if (r->status >= 400) return unexpected(failure_text(*r));
  return r;
}

}  // namespace

expected<os::http::Response, std::string> controller_request(Method method, std::string_view path,
                                                             const json* body,
                                                             std::chrono::milliseconds timeout) {
  // A null pointer means no body and no Content-Type header, which is different from sending the
  // JSON value null.
  return controller_request_text(method, path, body ? std::optional(json_compact(*body)) : std::nullopt, timeout);
}

expected<std::string, std::string> controller_get_text(std::string_view path) {
  auto r = controller_request(Method::get, path, nullptr, 900ms);
  if (!r) return unexpected("内核无响应：" + r.error());
  // Valid text is moved out without building a tree, which keeps large replies cheap for callers
  // that only pass them on.
  if (json_valid(r->body)) return std::move(r->body);
  try {
    (void)json::parse(r->body);  // only for the decoder's own message
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return unexpected(std::string("invalid JSON"));
}

expected<json, std::string> controller_get(std::string_view path) {
  auto text = controller_get_text(path);
  if (!text) return unexpected(text.error());
  // The text has already passed json_valid, so bad JSON has been returned as an error before this
  // parse.
  return json::parse(*text);
}

// The explicit std::string temporary selects the rvalue overload below; passing the view on would
// call this function again.
expected<void, std::string> reload_core_config(std::string_view text) { return reload_core_config(std::string(text)); }

expected<void, std::string> reload_core_config(std::string&& text) {
  // Written in one pass and without a copy of the text held beside it: it may be tens of megabytes.
  std::string body = "{\"payload\":" + json_string_text(text) + "}";
  // The text is let go once body holds it, before a request that may take 8 s. The caller must
  // treat its string as spent.
  release_text(text);
  // Goes to the text variant directly because body is already JSON; controller_request would need
  // a tree holding the whole configuration again.
  if (auto r = controller_request_text(Method::put, "/configs?force=true", std::move(body), 8s); !r)
    return unexpected(r.error());
  return {};
}

bool controller_port_open() { return os::tcp_connect_ok("127.0.0.1", kControllerPort, 300ms); }

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a negative char would make c >> 4 index before the start of hex.
  // "/" is 0x2F and becomes "%2F", so a name with a slash stays one path segment.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void pin_global_group() {
  auto target = global_target();
  if (!target) {
    shell::append_app_log("[全局] 找不到可钉的目标组，跳过");
    return;
  }
  const std::string& t = *target;
  // Each round reads GLOBAL first and sends the PUT only when it points elsewhere or cannot be
  // read, so a PUT in round 1 is confirmed by round 2, 300 ms later. With all time-outs used up
  // this blocks the calling thread for about 31 s: 6 × (0.9 + 4) + 5 × 0.3.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(300ms);
    auto now = controller_get("/proxies/GLOBAL");
    if (now && now->is_object()) {
      auto it = now->find("now");
      if (it != now->end() && it->is_string() && it->get<std::string>() == t) {
        shell::append_app_log(fmt::format("[全局] GLOBAL 已指向 {}", t));
        return;
      }
    }
    json body = {{"name", t}};
    auto put = send(Method::put, "/proxies/GLOBAL", &body, 4s);
    if (put) shell::append_app_log(fmt::format("[全局] 第 {} 轮 GLOBAL → {}", attempt, t));
    else shell::append_app_log(fmt::format("[全局] 切换失败（第 {} 轮）：{}", attempt, put.error()));
  }
  shell::append_app_log("[全局] 重试结束 GLOBAL 仍未指向节点，请检查策略组是否可用");
}

void pin_global_if_landing_enabled() {
  if (subs::load_landing_store().enabled) pin_global_group();
}

std::string mode_get() { return shell::get_mode_setting(); }

expected<std::string, std::string> mode_set(std::string_view mode) {
  std::string m = mode == "rule" || mode == "global" || mode == "direct" ? std::string(mode) : "rule";
  shell::set_setting("mode", m);
  if (!core_alive()) return m;
  // The direct-only configuration has nothing a mode could route to.
  if (auto d = degraded_failure()) return unexpected(*d);
  if (m == "global") pin_global_group();
  json body = {{"mode", m}};
  if (auto r = send(Method::patch, "/configs", &body, 3s); !r) return unexpected("内核拒绝切换：" + r.error());
  // The core took the change; when its answer cannot be read back, M stays stored and stands
  // (storing the empty text the check would give leaves a mode no other part understands).
  auto now = controller_get("/configs");
  if (!now || !now->is_object() || !now->contains("mode") || !(*now)["mode"].is_string()) return m;
  std::string c = (*now)["mode"].get<std::string>();
  if (c == m) {
    shell::append_app_log(fmt::format("[mode] 已切换为 {}", m));
    return m;
  }
  shell::set_setting("mode", c);
  return unexpected(fmt::format("内核模式仍是 {}，切换未生效", c));
}

expected<json, std::string> nodes_list() {
  if (!core_alive()) return json::object();
  auto r = controller_get_text("/proxies");
  if (!r) return unexpected(r.error());
  // Cuts the member's text out of the reply without decoding it. A reply without it gives the same
  // empty object as a stopped core.
  if (auto proxies = json_member_text(*r, "proxies")) return raw_json(*proxies);
  return json::object();
}

expected<std::string, std::string> node_select(std::string_view group, std::string_view name) {
  json body = {{"name", std::string(name)}};
  // The group is part of the path and needs encoding; the node name travels in the JSON body and
  // must stay as it is.
  if (auto r = send(Method::put, "/proxies/" + percent_encode(group), &body, 4s); !r)
    return unexpected("切换失败：" + r.error());
  return std::string("已切换");
}

uint64_t delay_test_timeout() {
  // Ten minutes at most: a larger value would overflow the request's own limit and leave it none.
  constexpr uint64_t kMax = 600'000;
  json s = shell::load_settings();
  if (s.is_object()) {
    auto it = s.find("test_timeout");
    // 900000 is cut to 600000 and 0 is taken as it is, while -1, 5000.5 or "5000" fall through to
    // the default.
    if (it != s.end() && it->is_number_unsigned()) return std::min(it->get<uint64_t>(), kMax);
  }
  return 8000;
}

// 0 stands for no result: core stopped, request failed, or no unsigned delay in the answer.
uint64_t speed_test_node(std::string_view name) {
  if (!core_alive()) return 0;
  uint64_t t = delay_test_timeout();
  std::string path = fmt::format("/proxies/{}/delay?url={}&timeout={}", percent_encode(name),
                                 shell::service_setting("generate_204"), t);
  // Waits 2 s longer than the limit given to the core, so the core's own time-out answer can
  // arrive first: 8000 gives 10 s here.
  auto r = controller_request(Method::get, path, nullptr, std::chrono::milliseconds(t + 2000));
  if (!r) return 0;
  json v = json_parse_or_discarded(r->body);
  if (!v.is_object()) return 0;
  auto it = v.find("delay");
  return it != v.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

expected<json, std::string> connections_list() {
  // Has the same shape as a real reply, so readers find an empty connections array when the core
  // is stopped.
  if (!core_alive()) return json{{"connections", json::array()}};
  auto r = controller_get_text("/connections");
  if (!r) return unexpected(r.error());
  return raw_json(*r);
}

expected<std::string, std::string> conn_close(std::string_view id) {
  if (auto r = send(Method::del, "/connections/" + percent_encode(id), nullptr, 3s); !r)
    return unexpected(r.error());
  return std::string("已断开");
}

expected<std::string, std::string> conn_close_all() {
  if (auto r = send(Method::del, "/connections", nullptr, 4s); !r) return unexpected(r.error());
  return std::string("已全部断开");
}

}  // namespace qv::core
