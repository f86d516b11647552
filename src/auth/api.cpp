#include "auth/api.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>

#include "auth/auth_file.h"
#include "core/sysproxy.h"
#include "os/paths.h"
#include "shell/log.h"
#include "shell/service.h"

namespace qv::account {
namespace http = os::http;
using namespace std::chrono_literals;
namespace {

constexpr size_t kResIdleConnections = 4;
// Longest reply body read: the cloud pack comes whole in one pull, everything else is small.
constexpr size_t kReplyLimit = 4u << 20;
constexpr size_t kSyncPullReplyLimit = 16u << 20;

size_t reply_limit(std::string_view path) { return path == "/sync/pull" ? kSyncPullReplyLimit : kReplyLimit; }

// The shared resource client: the system proxy it was built for ("" for none) and its connections.
struct ResAgent {
  std::string key;
  // Stays empty for an empty key and for an address that does not parse.
  std::optional<http::Proxy> proxy;
  std::unique_ptr<http::ConnectionPool> pool;
};
// Guards the pointer RES_API_AGENT, not the agent it points to, so it is held only while the agent
// is looked up or replaced and never during a request.
std::mutex RES_API_AGENT_LOCK;
std::shared_ptr<const ResAgent> RES_API_AGENT;

// Returns a shared owner, so a request under way keeps its pool alive even if another thread
// replaces the agent meanwhile.
std::shared_ptr<const ResAgent> res_agent_for(const std::string& key) {
  std::lock_guard g(RES_API_AGENT_LOCK);
  // A changed proxy gets a new pool too; otherwise kept connections made through the former proxy
  // would be used again.
  if (!RES_API_AGENT || RES_API_AGENT->key != key) {
    auto agent = std::make_shared<ResAgent>();
    agent->key = key;
    if (!key.empty())
      if (auto p = http::parse_proxy_address(key)) agent->proxy = *p;
    agent->pool = std::make_unique<http::ConnectionPool>(kResIdleConnections);
    RES_API_AGENT = std::move(agent);
  }
  return RES_API_AGENT;
}

void add_token(http::Request& req, const std::string& token) {
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
}

// Also switches the method to POST. A request that does not pass through here keeps the default
// method of http::Request.
void set_json_body(http::Request& req, const json& body) {
  req.method = http::Method::post;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_compact(body);
}

ApiReply send(const http::Request& req) {
  auto r = http::perform(req);
  if (r) return ApiReply{r->status, std::move(r->body), "", false};
  if (r.error().too_large)
    return ApiReply{r.error().status, "", fmt::format("返回的内容太大（超过 {} MiB），已停止接收", req.max_body >> 20),
                    false, true};
  return ApiReply{r.error().status, "", std::move(r.error().text), r.error().unsent};
}

// Deletes the login only when the envelope itself says so; a status of 400 or above leaves the
// file alone. clear_auth_file takes AUTH_LOCK, which is not recursive, so callers of api_get and
// api_post must not hold it.
expected<json, std::string> open_account_reply(const ApiReply& r) {
  auto out = open_api_reply(r);
  if (!out && r.status > 0 && r.status < 400 && out.error().starts_with("UNAUTHORIZED|")) clear_auth_file();
  return out;
}

// The envelope of a reply below 400.
expected<json, std::string> open_envelope(const ApiReply& r) {
  auto v = read_json_body(r);
  // read_json_body answers with a bare text, so the code every caller expects is put in front
  // here.
  if (!v) return unexpected("SERVER|" + v.error());
  return parse_api_envelope(*v);
}

}  // namespace

std::string api_base_url() {
  if (auto v = os::env_text("QVANE_API_BASE")) return *v;
  return shell::service_setting("account_host") + "/api/v1";
}

std::string res_api_base_url() { return shell::service_setting("resource_host") + "/res/api/v1"; }

http::Request build_api_agent() {
  http::Request req;
  req.connect_timeout = 6s;
  req.timeout = 15s;
  req.follow_redirects = true;
  req.max_redirects = 5;
  return req;
}

ApiReply api_request(http::Method method, std::string_view path, const json* body, bool with_token) {
  http::Request req = build_api_agent();
  req.url = api_base_url() + std::string(path);
  req.max_body = reply_limit(path);
  if (method == http::Method::post) set_json_body(req, body ? *body : json());
  if (with_token) add_token(req, load_token());
  return send(req);
}

expected<json, std::string> api_get(std::string_view path, bool with_token) {
  return open_account_reply(api_request(http::Method::get, path, nullptr, with_token));
}

expected<json, std::string> api_post(std::string_view path, const json& body, bool with_token) {
  return open_account_reply(api_request(http::Method::post, path, &body, with_token));
}

expected<json, std::string> parse_api_envelope(const json& value) {
  if (!value.is_object()) return unexpected(std::string("SERVER|操作失败"));
  auto ok = value.find("ok");
  // Only the boolean true is success; 1 or "true" falls through to the error. {"ok": false,
  // "code": "FULL", "msg": "x"} gives "FULL|x", and with code 7 instead it gives "SERVER|x".
  if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) return value.value("data", json());
  auto code = value.find("code");
  auto msg = value.find("msg");
  return unexpected(fmt::format("{}|{}", code != value.end() && code->is_string() ? code->get<std::string>() : "SERVER",
                                msg != value.end() && msg->is_string() ? msg->get<std::string>() : "操作失败"));
}

expected<json, std::string> read_json_body(const ApiReply& reply) {
  if (!reply.error.empty()) return unexpected(reply.error);
  // The reader's own text would quote what it read, which may be a secret of the reply.
  auto v = json_read(reply.body);
  if (!v) return unexpected("返回的内容" + json_read_failure_text(v.error()));
  return std::move(*v);
}

expected<json, std::string> open_api_reply(const ApiReply& reply) {
  if (reply.status == 0 || reply.status >= 400) return unexpected(classify_api_error(reply));
  return open_envelope(reply);
}

expected<json, std::string> open_res_reply(const ApiReply& reply) {
  if (reply.too_large) return unexpected("SERVER|" + reply.error);
  if (reply.status >= 400) {
    json v = reply.error.empty() ? json_parse_or_discarded(reply.body) : json();
    if (v.is_object() && v.contains("msg") && v["msg"].is_string()) return unexpected("SERVER|" + v["msg"].get<std::string>());
    return unexpected(fmt::format("SERVER|服务返回 {}", reply.status));
  }
  return open_envelope(reply);
}

std::string classify_api_error(const ApiReply& reply) {
  if (reply.too_large) return "SERVER|" + reply.error;
  if (reply.status == 0) return fmt::format("NETWORK|网络异常，请检查网络连接（{}）", reply.error);
  if (auto v = read_json_body(reply)) {
    if (auto e = parse_api_envelope(*v); !e) return e.error();
  }
  if (reply.status == 401) return "UNAUTHORIZED|登录已失效，请重新登录";
  return fmt::format("SERVER|服务返回 {}，请稍后重试", reply.status);
}

expected<json, std::string> res_api_request(std::string_view method, std::string_view path,
                                            const std::optional<json>& body, Resend resend) {
  const std::string url = res_api_base_url() + std::string(path);
  const std::string token = load_token();
  const bool post = method == "POST";
  std::string last_error;
  for (int n = 1;; ++n) {
    if (n == 2) std::this_thread::sleep_for(700ms);
    if (n == 3) std::this_thread::sleep_for(1500ms);
    auto proxy = core::outgoing_system_proxy();
    auto agent = res_agent_for(proxy ? proxy->url() : std::string());

    http::Request req;
    req.url = url;
    req.connect_timeout = 30s;
    req.timeout = 20s;
    req.follow_redirects = true;
    req.max_redirects = 5;
    req.proxy = agent->proxy;
    req.max_body = reply_limit(path);
    // A request that must not go twice never rides a kept connection: libcurl itself sends a request
    // again when a kept connection turns out dead before any answer.
    if (resend == Resend::after_any_failure) req.pool = agent->pool.get();
    if (post) set_json_body(req, body.value_or(json()));
    add_token(req, token);
    ApiReply r = send(req);

    if (r.status == 0) {
      last_error = r.error;
      shell::append_app_log(fmt::format("[res] {} {} 第 {}/3 次失败：{}", method, path, n, last_error));
      if (resend == Resend::only_if_unsent && !r.unsent)
        return unexpected(fmt::format("NETWORK|资源服务器没有回应（{}）。请求已发出一次，可能已经送达，"
                                      "为免重复没有自动重试，请先查看结果再决定是否重试",
                                      last_error));
      if (n == 3)
        return unexpected(fmt::format(
            "NETWORK|连不上资源服务器（{}）。已自动重试 3 次仍失败，请检查网络或开启代理后重试", last_error));
      continue;
    }
    return open_res_reply(r);
  }
}

}  // namespace qv::account
