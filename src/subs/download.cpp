#include "subs/download.h"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "common/base64.h"
#include "common/text.h"
#include "common/yaml.h"
#include "core/sysproxy.h"
#include "os/crypto.h"
#include "os/http.h"
#include "shell/log.h"
#include "shell/service.h"
#include "subs/content.h"

namespace qv::subs {
namespace http = os::http;
namespace {

constexpr std::string_view kUserAgent = "clash-verge/v2.0.0";

// The direct client's kept-alive connections: at most 4 idle, so at most 4 per host. Never freed, as
// a download may still run while the program exits.
http::ConnectionPool& sub_http_agent() {
  static auto* pool = new http::ConnectionPool(4);
  return *pool;
}

// How the program's downloads are made.
http::Request subscription_request(const std::string& address) {
  http::Request r;
  r.url = address;
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  r.connect_timeout = std::chrono::seconds(30);
  r.timeout = std::chrono::seconds(15);
  r.follow_redirects = true;
  r.max_redirects = 5;
  return r;
}

struct Reply {
  http::Response resp;
  std::string body;
};

// The failure of one attempt: before the answer's head (the fallback may follow) or after it.
struct Failure {
  std::string text;
  bool after_head = false;
};

expected<Reply, Failure> attempt(http::Request req) {
  bool head_seen = false;
  bool error_status = false;
  long status = 0;
  req.max_body = kMaxSubscriptionBytes;
  req.on_head = [&](const http::Response& head) {
    head_seen = true;
    status = head.status;
    error_status = head.status >= 400;
    return !error_status;
  };
  auto r = http::perform(req);
  if (error_status) return unexpected(Failure{fmt::format("{}: status code {}", req.url, status), false});
  if (!r && r.error().too_large) return unexpected(Failure{"response too big for into_string", true});
  if (!r) return unexpected(Failure{std::move(r.error().text), head_seen});
  std::string body = std::move(r->body);
  return Reply{std::move(*r), std::move(body)};
}

// The strict decoder's description of the first invalid UTF-8 sequence; none when s is valid.
std::optional<std::string> utf8_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The lead byte gives the length n, and valid_utf8 then judges the whole sequence, including
    // overlong forms and surrogates that the lead byte alone does not reveal.
    if (n > 0 && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      i += n;
      continue;
    }
    // The lead byte and the continuation bytes after it form the bad sequence.
    size_t good = 1;
    while (n > 0 && good < n && i + good < s.size() && (static_cast<unsigned char>(s[i + good]) & 0xC0) == 0x80)
      ++good;
    // A sequence cut off by the end of the text is reported as incomplete: for "a" followed by the
    // bytes E4 B8, i is 1, n is 3, good is 2 and the text ends there. A wrong byte in its place
    // would make the sequence invalid instead.
    if (n > 0 && good < n && i + good == s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return std::nullopt;
}

}  // namespace

std::string request_address(const std::string& url) {
  if (url.find("flag=") != std::string::npos) return url;
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "flag=clashmeta";
}

UserInfo parse_subscription_userinfo(std::string_view value) {
  // A later piece overrides an earlier one of the same key, also with an invalid value.
  std::optional<uint64_t> up, down, total;
  UserInfo info;
  for (const auto& piece : split(value, ';')) {
    std::string_view p = trim(piece);
    size_t eq = p.find('=');
    std::string key = ascii_lower(trim(p.substr(0, eq)));
    std::string_view v = eq == std::string_view::npos ? std::string_view() : trim(p.substr(eq + 1));
    if (key == "upload") up = parse_u64(v);
    if (key == "download") down = parse_u64(v);
    if (key == "total") total = parse_u64(v);
    if (key == "expire") {
      // One optional sign: parse_i64 takes a "+" itself, so "+-1" must be caught here.
      bool two_signs = v.size() > 1 && v[0] == '+' && (v[1] == '-' || v[1] == '+');
      // An unreadable expiry becomes 0, not an error.
      info.expire = two_signs ? 0 : parse_i64(v).value_or(0);
    }
  }
  // Flow needs the total and at least one direction; a missing direction counts as 0. "upload=10;
  // total=100" gives 10 used of 100, while "total=100" alone gives no flow.
  if (total && (up || down)) {
    uint64_t a = up.value_or(0), b = down.value_or(0);
    // The sum stops at the largest value instead of wrapping round, which would show huge usage as
    // small.
    uint64_t used = a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    info.flow = std::pair{used, *total};
  }
  return info;
}

std::optional<std::string> name_from_headers(std::optional<std::string> content_disposition,
                                             std::optional<std::string> profile_name) {
  // The text after the first marker, up to a second one or the end.
  auto after = [](std::string_view s, std::string_view marker) {
    // The marker must occur in s, which both callers check first; find would otherwise give npos
    // and the sum would wrap.
    std::string_view rest = s.substr(s.find(marker) + marker.size());
    return rest.substr(0, rest.find(marker));
  };
  std::optional<std::string> name;
  std::string_view cd = content_disposition ? std::string_view(*content_disposition) : std::string_view();
  // The extended form wins over the plain one, and profile-name is used only when neither marker
  // is there. "filename*=UTF-8''a%20b" gives "a b".
  if (cd.find("filename*=") != std::string_view::npos) {
    std::string_view v = after(cd, "filename*=");
    while (v.starts_with("UTF-8''")) v.remove_prefix(7);
    name = percent_decode(v);
  } else if (cd.find("filename=") != std::string_view::npos) {
    std::string_view v = after(cd, "filename=");
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    name = percent_decode(v);
  } else if (profile_name) {
    name = percent_decode(*profile_name);
  }
  if (!name) return std::nullopt;
  // A name is shown and logged: line breaks and other control characters go.
  std::string t(trim(without_controls(*name)));
  // A name that is empty after cleaning counts as none; a marker with an empty value does not fall
  // back to profile-name.
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> PayloadCipher::open(const std::string& nonce, const std::string& data) const {
  auto plain = os::aes256gcm_open(key_, nonce, data);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

expected<PayloadCipher, std::string> payload_cipher_new() {
  auto key = shell::payload_key();
  if (!key) return unexpected(key.error());
  return PayloadCipher(std::move(*key));
}

// The body is "QVR1", nonce, tag and data, joined by dots, the last three in strict Base64. The
// key is fetched only after all parts have passed their checks, so a malformed body is reported as
// such even when no key is configured.
expected<std::string, std::string> open_payload(std::string_view body) {
  auto parts = split(trim(body), '.');
  if (parts.size() != 4 || parts[0] != "QVR1") return unexpected(std::string("订阅格式不认识（不是 QVR1 开头）"));
  auto nonce = base64_decode_strict(parts[1]);
  if (!nonce) return unexpected("订阅解密失败（iv）：" + nonce.error());
  auto tag = base64_decode_strict(parts[2]);
  if (!tag) return unexpected("订阅解密失败（tag）：" + tag.error());
  auto data = base64_decode_strict(parts[3]);
  if (!data) return unexpected("订阅解密失败（正文）：" + data.error());
  if (nonce->size() != 12) return unexpected(std::string("订阅解密失败（iv 长度不对）"));
  auto cipher = payload_cipher_new();
  if (!cipher) return unexpected("初始化解密器失败：" + cipher.error());
  // The tag is whatever the last 16 bytes of body and tag together are.
  auto plain = cipher->open(*nonce, *data + *tag);
  if (!plain) return unexpected(std::string("订阅解密失败（内容被改动或密钥不匹配）"));
  // Deciphered text is refused when it is not UTF-8, unlike a plain body, whose stray bytes
  // fetch_subscription replaces.
  if (auto bad = utf8_error(*plain)) return unexpected("订阅解密后不是文本：" + *bad);
  return std::move(*plain);
}

std::string without_queries(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // npos is the largest size_t, so min gives the nearer match, or npos only when neither scheme
    // occurs.
    size_t at = std::min(text.find("http://", i), text.find("https://", i));
    if (at == std::string_view::npos) break;
    size_t end = at;
    // A bare colon may precede a port, so only a colon followed by a space ends the address.
    while (end < text.size() && !(text[end] == ' ' || text[end] == '\t' || text[end] == '\n' ||
                                  text.substr(end, 2) == ": "))
      ++end;
    std::string_view address = text.substr(at, end - at);
    out.append(text.substr(i, at - i));
    out.append(address.substr(0, address.find('?')));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

expected<FetchedSubscription, std::string> fetch_subscription(const std::string& url) {
  std::string address = request_address(url);
  http::Request direct = subscription_request(address);
  direct.pool = &sub_http_agent();
  auto reply = attempt(std::move(direct));
  // The proxy is tried only when no usable answer began. Once a body was on its way, a second
  // attempt would fetch it again, and an oversized one would be no smaller.
  if (!reply && !reply.error().after_head) {
    if (auto p = core::outgoing_system_proxy()) {
      if (auto proxy = http::parse_proxy_address(p->url())) {
        shell::append_app_log(fmt::format("[sub] 直连失败，改走系统代理 {} 重试", p->address));
        // Built anew because the first request was moved away; it does not use the direct client's
        // pool.
        http::Request req = subscription_request(address);
        req.proxy = *proxy;
        reply = attempt(std::move(req));
      }
    }
  }
  if (!reply) {
    if (reply.error().after_head) return unexpected(reply.error().text);
    return unexpected("下载失败：" + reply.error().text);
  }

  FetchedSubscription out;
  if (auto info = reply->resp.header("subscription-userinfo")) {
    UserInfo ui = parse_subscription_userinfo(*info);
    out.flow = ui.flow;
    out.expire = ui.expire;
  }
  out.name = name_from_headers(reply->resp.header("content-disposition"), reply->resp.header("profile-name"));

  std::string text = utf8_lossy(reply->body);
  if (trim(text).starts_with("QVR1.")) {
    auto plain = open_payload(text);
    if (!plain) return unexpected(plain.error());
    text = std::move(*plain);
  }
  auto prepared = prepare_subscription(std::move(text), "配置格式不对：", "这个订阅里没有可用节点");
  if (!prepared) return unexpected(prepared.error());
  // Assigns the base part only, so the flow, expiry and name set above are kept.
  static_cast<PreparedSubscription&>(out) = std::move(*prepared);
  return out;
}

expected<PreparedSubscription, std::string> prepare_subscription(std::string text, std::string_view bad_format,
                                                                 std::string_view no_nodes) {
  // The text "proxies:" anywhere marks a Clash configuration. Base64 has no colon, so an encoded
  // list of links always goes to the conversion.
  if (text.find("proxies:") == std::string::npos) {
    auto converted = parse_subscription_content(text, shell::service_setting("generate_204"));
    if (!converted) return unexpected(converted.error());
    text = std::move(*converted);
  }
  PreparedSubscription out;
  // Stripping comes before the parse, so the stored YAML and the tree describe the same
  // configuration.
  out.yaml = strip_listener_keys(text);
  release_text(text);  // not held through the parse
  auto read = read_counted_tree(out.yaml);
  if (!read) return unexpected(std::string(bad_format) + read.error());
  // Has to come before the tree is taken, as read_counted_tree leaves it empty when there are no
  // nodes.
  if (read->counts.nodes == 0) return unexpected(std::string(no_nodes));
  out.nodes = read->counts.nodes;
  out.groups = read->counts.groups;
  out.tree = std::move(read->tree);
  return out;
}

}  // namespace qv::subs
