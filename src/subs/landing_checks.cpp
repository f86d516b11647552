#include "subs/landing_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "core/controller.h"
#include "core/core_process.h"
#include "os/http.h"
#include "os/socket.h"
#include "shell/log.h"
#include "subs/ip_lookup.h"
#include "subs/landing_store.h"

namespace qv::subs {
namespace http = os::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Based on the steady clock, so a change of the system time cannot distort a measured duration.
uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Longest exit-IP line read; a landing or anyone on the plain-HTTP path may send without end.
constexpr size_t kExitLineMaxBody = 64u << 10;

// One GET of the exit-IP line through proxy: the trimmed body, or the client's error text.
expected<std::string, std::string> fetch_line(const http::Proxy& proxy, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = exit_ip_line_url();
  req.timeout = timeout;
  req.follow_redirects = true;
  req.fail_on_error_status = true;
  req.proxy = proxy;
  req.max_body = kExitLineMaxBody;
  auto r = http::perform(req);
  if (!r && r.error().too_large)
    return unexpected(fmt::format("出口 IP 服务的回答超过 {} KiB，已停止接收", kExitLineMaxBody >> 10));
  if (!r) return unexpected(std::move(r.error().text));
  return std::string(trim(utf8_lossy(r->body)));
}

expected<http::Proxy, std::string> core_proxy() {
  return http::parse_proxy_address(fmt::format("http://127.0.0.1:{}", core::kMixedPort));
}

// scheme://server:port, the form that may be shown; the credentials go to the client apart.
expected<http::Proxy, std::string> node_proxy(const std::string& address, const std::string& username,
                                              const std::string& password) {
  // The address is parsed without credentials, so callers can log it as it stands. With an empty
  // username the password is not applied either.
  auto p = http::parse_proxy_address(address);
  if (p && !username.empty()) {
    p->username = username;
    p->password = password;
  }
  return p;
}

// The body after the response head, as the line service sends it.
std::string answer_body(std::string_view bytes) {
  // Cuts after the last blank line, so a head followed by "x\n" yields "x"; without a blank line
  // the whole text is taken as the body.
  std::string text = utf8_lossy(bytes);
  auto cut = text.rfind("\r\n\r\n");
  std::string_view body = cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 4);
  return std::string(trim(body));
}

// Reads until the peer closes, an error, the byte limit or the deadline, whichever comes first.
std::string read_answer(os::Socket& s, const Socks5Limits& limits) {
  std::string got;
  // One deadline covers the whole answer, so a peer that sends a byte now and then cannot keep the
  // loop going.
  auto deadline = Clock::now() + limits.answer;
  char buf[8192];
  while (got.size() < limits.answer_bytes) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // Each read waits for the smaller of the time left and limits.io. Rounding up matters at the
    // end: 0.4 ms left becomes 1 ms, where truncation would give 0.
    s.set_timeouts(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), limits.io), limits.io);
    // Asking for no more than the remaining allowance keeps got from exceeding answer_bytes.
    long n = s.read_some(buf, std::min(sizeof buf, limits.answer_bytes - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// "host:port" as the resolver reads it: a bracketed IPv6 host, or the text before the last colon.
std::optional<std::pair<std::string, uint16_t>> split_host_port(const std::string& text) {
  // Searching from the right keeps the colons of an IPv6 host intact: "[::1]:1080" splits into
  // "[::1]" and 1080, and the brackets are then removed.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_u16(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{host, *port};
}

}  // namespace

ChainTestResult socks5_chain_test(const std::string& server, uint16_t port, const std::string& username,
                                  const std::string& password, const Socks5Limits& limits) {
  auto start = Clock::now();
  auto fail = [&](std::string message) { return ChainTestResult{std::move(message), false, ms_since(start)}; };

  std::string ip = os::resolve_ip(server);
  if (ip.empty()) return fail("域名解析失败");
  auto conn = os::Socket::connect(ip, port, limits.connect);
  if (!conn) return fail(fmt::format("TCP 连不上（{}）", conn.error()));
  os::Socket& s = *conn;
  s.set_timeouts(limits.io, limits.io);

  if (!s.write_all(username.empty() ? std::string_view("\x05\x01\x00", 3) : std::string_view("\x05\x01\x02", 3)))
    return fail(fmt::format("握手写入失败（{}）", os::Socket::last_error()));
  unsigned char reply[4];
  if (!s.read_exact(reinterpret_cast<char*>(reply), 2)) return fail("握手无响应（链路丢包或该端口不是 SOCKS5）");
  if (reply[1] == 0xFF) return fail("对端不接受这种认证方式");

  // Only method 02 was offered with a user name, so the sub-negotiation follows whatever came back.
  if (!username.empty()) {
    if (username.size() > 255 || password.size() > 255) return fail("用户名或密码超过 255 字节（SOCKS5 协议限制）");
    std::string auth = "\x01";
    auth += static_cast<char>(username.size());
    auth += username;
    auth += static_cast<char>(password.size());
    auth += password;
    if (!s.write_all(auth)) return fail("认证请求发送失败");
    if (!s.read_exact(reinterpret_cast<char*>(reply), 2)) return fail("认证无响应（链路丢包）");
    if (reply[1] != 0)
      return fail(fmt::format("认证被拒绝（status={}）· 账号密码没变，多半是这条 IP 已停用或额度用尽", reply[1]));
  }

  std::string host = ip_info_host();
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(host.size());
  connect += host;
  connect += std::string("\x00\x50", 2);
  if (!s.write_all(connect)) return fail("转发请求发送失败");
  if (!s.read_exact(reinterpret_cast<char*>(reply), 4)) return fail("转发无响应（链路丢包）");
  if (reply[1] != 0) return fail(fmt::format("对端拒绝转发（rep={}）", reply[1]));

  size_t skip = 0;
  if (reply[3] == 1) skip = 6;
  if (reply[3] == 4) skip = 18;
  if (reply[3] == 3) {
    unsigned char len = 0;
    if (s.read_exact(reinterpret_cast<char*>(&len), 1)) skip = len + 2u;
  }
  std::string bound(skip, '\0');
  (void)s.read_exact(bound.data(), skip);

  (void)s.write_all(fmt::format("GET /line/?fields=query HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
  std::string body = answer_body(read_answer(s, limits));
  uint64_t ms = ms_since(start);
  if (split(body, '.').size() == 4) return {fmt::format("出口 {} · {}ms", exit_ip_text(body), ms), true, ms};
  return {fmt::format("转发通了但没拿到出口 IP（{}ms）", ms), false, ms};
}

expected<std::string, std::string> test_landing_proxy(const std::string& server_arg, const std::string& port_arg,
                                                      const std::optional<std::string>& username_arg,
                                                      const std::optional<std::string>& password_arg,
                                                      const std::optional<std::string>& protocol) {
  std::string server(trim(server_arg)), port(trim(port_arg));
  if (server.empty() || port.empty()) return unexpected(std::string("地址和端口必填"));
  std::string scheme = ascii_lower(protocol.value_or(default_landing_protocol())) == "http" ? "http" : "socks5";
  std::string username(trim(username_arg.value_or(""))), password = password_arg.value_or("");

  if (auto p = parse_u16(port); scheme == "socks5" && p) {
    ChainTestResult r = socks5_chain_test(server, *p, username, password);
    if (r.ok) return r.message;
    return unexpected(r.message);
  }

  auto start = Clock::now();
  auto proxy = node_proxy(fmt::format("{}://{}:{}", scheme, server, port), username, password);
  if (!proxy) return unexpected("代理参数无效：" + proxy.error());
  auto body = fetch_line(*proxy, 12s);
  if (!body) return unexpected(fmt::format("连不上（{}）。住宅代理握手慢，也可能是该 IP 当前不可用，稍后重试", body.error()));
  uint64_t ms = ms_since(start);
  if (body->empty()) return fmt::format("已连通 · {}ms", ms);
  return fmt::format("出口 {} · {}ms", exit_ip_text(*body), ms);
}

ChainTestResult check_exit_ip_via_core(const std::string& expected) {
  if (!core::core_alive()) return {"内核未运行", false, 0};
  auto start = Clock::now();
  auto proxy = core_proxy();
  if (!proxy) return {"代理参数错误", false, 0};
  auto body = fetch_line(*proxy, 25s);
  if (!body) return {"访问不通：" + body.error(), false, ms_since(start)};
  uint64_t ms = ms_since(start);
  // Compared whole, shown cut.
  if (*body == expected) return {"出口 " + exit_ip_text(*body), true, ms};
  return {fmt::format("出口 {} ≠ 期望 {}", exit_ip_text(*body), expected), false, ms};
}

json landing_check() {
  LandingStore store = load_landing_store();
  if (!store.enabled) return {{"ok", false}, {"reason", "disabled"}};
  const LandingItem* node = find_landing_item(store, store.current);
  if (!node) return {{"ok", false}, {"reason", "no-item"}};
  if (!core::core_alive()) return {{"ok", false}, {"reason", "core-down"}, {"expect", node->server}};
  auto start = Clock::now();
  auto proxy = core_proxy();
  if (!proxy) return {{"ok", false}, {"reason", "proxy"}, {"error", proxy.error()}};
  auto body = fetch_line(*proxy, 25s);
  uint64_t ms = ms_since(start);
  if (!body) {
    shell::append_app_log(fmt::format("[落地] 链路检查失败：{}", body.error()));
    return {{"ok", false}, {"expect", node->server}, {"reason", "unreachable"}, {"error", body.error()}, {"ms", ms}};
  }
  bool equal = *body == node->server;
  std::string exit = exit_ip_text(*body);
  shell::append_app_log(fmt::format("[落地] 链路检查 出口={} 期望={} → {}（{}ms）", exit, node->server,
                                    equal ? "正常" : "不一致", ms));
  return {{"ok", equal}, {"exit", exit}, {"expect", node->server}, {"ms", ms}, {"reason", equal ? "ok" : "mismatch"}};
}

json landing_test_all() {
  LandingStore store = load_landing_store();
  json rows = json::array();
  for (const LandingItem& item : store.items) {
    ChainTestResult r;
    const char* via = "direct";
    // The current node is tested through the core, as real traffic uses it; the others are dialled
    // directly. Nodes are taken one after another, so their waiting times add up.
    if (store.enabled && item.id == store.current) {
      r = check_exit_ip_via_core(item.server);
      via = "chain";
    } else if (auto port = parse_u16(item.port)) {
      r = socks5_chain_test(item.server, *port, std::string(trim(item.username)), item.password);
    } else {
      r = {"端口无效", false, 0};
    }
    // The rows carry neither user name nor password.
    rows.push_back({{"id", item.id}, {"name", item.name}, {"server", item.server}, {"ok", r.ok},
                    {"via", via},    {"msg", r.message},  {"ms", r.ms}});
  }
  return {{"enabled", store.enabled}, {"current", store.current}, {"items", std::move(rows)}};
}

json landing_probe_job(const std::string& id) {
  LandingStore store = load_landing_store();
  const LandingItem* node = find_landing_item(store, id);
  if (!node) return {{"ok", false}, {"ms", 0}, {"err", "找不到该落地"}};
  std::string addr = fmt::format("{}:{}", node->server, node->port);
  auto start = Clock::now();
  bool ok = false;
  // Only a TCP connection is tried, with no proxy handshake, so ok means that the port answers.
  // The reported time includes name resolution, and a port that does not parse leaves ok false.
  if (auto hp = split_host_port(addr)) {
    std::string ip = os::resolve_ip(hp->first);
    ok = !ip.empty() && os::Socket::connect(ip, hp->second, 4s).has_value();
  }
  return {{"ok", ok}, {"ms", ms_since(start)}, {"addr", addr}};
}

json landing_health_job(const std::string& id) {
  LandingStore store = load_landing_store();
  const LandingItem* node = find_landing_item(store, id);
  if (!node) return {{"ok", 0}, {"total", 0}, {"avgMs", 0}, {"error", "找不到该落地"}};
  // Anything but socks5, an empty protocol included, is treated as http here, whereas
  // test_landing_proxy falls back to socks5.
  std::string scheme = ascii_lower(trim(node->protocol)) == "socks5" ? "socks5" : "http";
  std::string address = fmt::format("{}://{}:{}", scheme, node->server, node->port);
  // A user name of blanks alone counts as none, and node_proxy then leaves the password out as
  // well.
  bool with_user = !trim(node->username).empty();
  auto proxy = node_proxy(address, with_user ? node->username : "", node->password);
  if (!proxy) {
    shell::append_app_log(fmt::format("[健康] 代理串解析失败 {}：{}", address, proxy.error()));
    return {{"ok", 0}, {"total", 0}, {"avgMs", 0}, {"error", proxy.error()}};
  }
  uint64_t ok = 0, total_ms = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto start = Clock::now();
    http::Request req;
    req.url = exit_ip_line_url();
    req.timeout = 8s;
    req.follow_redirects = true;
    req.proxy = *proxy;
    req.on_head = [](const http::Response&) { return false; };  // the body is not wanted
    auto r = http::request(req);
    uint64_t ms = ms_since(start);
    if (!r) {
      shell::append_app_log(fmt::format("[健康] 第{}次失败：{}", attempt, r.error()));
    } else if (r->status >= 400) {
      std::string status = std::to_string(r->status) + (r->reason.empty() ? "" : " " + r->reason);
      shell::append_app_log(fmt::format("[健康] 第{}次 HTTP {}（{}）", attempt, status, address));
    } else {
      ++ok;
      total_ms += ms;
    }
  }
  // The average covers successful attempts only: 200 ms, 400 ms and one failure give ok 2 and
  // avgMs 600 / 2 = 300. With no success the division is skipped and 0 is reported.
  return {{"ok", ok}, {"total", 3}, {"avgMs", ok ? total_ms / ok : 0}};
}

void landing_self_check_once() {
  if (!core::core_alive()) return;
  LandingStore store = load_landing_store();
  if (!store.enabled) return;
  const LandingItem* node = find_landing_item(store, store.current);
  if (!node) return;
  ChainTestResult r = check_exit_ip_via_core(node->server);
  shell::append_app_log(fmt::format("[落地] 自检 {}：{}", r.ok ? "通过" : "失败", r.message));
  // With fewer than two stored nodes there is no alternative to name, so the log ends with the
  // result line.
  if (r.ok || store.items.size() < 2) return;
  shell::append_app_log(fmt::format(
      "[落地] 当前落地 {} 不可用，已停止出网（不会改走其他节点）。请在落地页换一条或关闭落地", node->name));
  std::string others;
  for (const LandingItem& i : store.items) {
    if (i.id == store.current) continue;
    if (!others.empty()) others += " / ";
    others += i.name;
  }
  shell::append_app_log("[落地] 可用备选：" + others);
}

void landing_self_check() {
  std::this_thread::sleep_for(30s);
  for (;;) {
    // A fault in one round is logged by the guard; the next round still comes.
    shell::run_guarded("landing_self_check", landing_self_check_once);
    // Counted from the end of a round, so rounds start 240 s plus the length of the check apart.
    std::this_thread::sleep_for(240s);
  }
}

}  // namespace qv::subs
