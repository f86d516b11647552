#include "subs/content.h"

#include <array>
#include <unordered_set>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "os/heap.h"

namespace qv::subs {
namespace {

constexpr std::string_view kNoContent = "既不是 Clash 配置，也解析不出节点链接";

constexpr std::array<std::string_view, 14> kListenerKeys = {
    "mixed-port",   "port",     "socks-port",          "redir-port",  "tproxy-port", "allow-lan",
    "bind-address", "ipv6",     "external-controller", "external-ui", "secret",      "tun",
    "mode",         "log-level"};

// Root keys with which a subscription would open listeners, servers or control surfaces of its own,
// or decide who may use the program's ports (the core's configuration reference lists them). Only
// the parsed tree drops them; the line filter keeps to the fourteen above.
constexpr std::array<std::string_view, 16> kInboundKeys = {
    // control surfaces beside the program's controller, and extra inbounds
    "external-controller-tls", "external-controller-unix", "external-controller-pipe", "external-controller-cors",
    "external-ui-url", "external-ui-name", "tunnels", "listeners",
    // inbound servers
    "tuic-server", "ss-config", "vmess-config", "external-doh-server",
    // who may use the inbound ports
    "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"};

// Lines split at line feeds, one carriage return before each removed; no empty last line after a
// final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// A text saved by a Windows editor begins with a byte-order mark.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The fallback stands in for an absent key only: "sni=" is present and gives an empty string.
std::string param_or(std::string_view query, std::string_view key, std::string_view fallback) {
  return query_param(query, key).value_or(std::string(fallback));
}

// The name is held twice, here and under "name" inside value. Code that changes one has to change
// the other, or the groups would refer to a proxy that does not exist.
struct Proxy {
  std::string name;
  YamlValue value;
};

// One share link as a proxy mapping, or none when the line is not one we read.
std::optional<Proxy> parse_link(std::string_view line) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = line.substr(0, sep);
  bool vless = scheme == "vless";
  if (!vless && scheme != "hysteria2" && scheme != "hy2") return std::nullopt;
  std::string_view r = line.substr(sep + 3);

  std::string name = "未命名";
  // The fragment is cut off first, so that a "?" or "@" in the display name is not taken for part
  // of the address. A link without one keeps the placeholder name, and make_names_unique numbers
  // several of them.
  if (size_t hash = r.find('#'); hash != std::string_view::npos) {
    name = percent_decode(r.substr(hash + 1));
    r = r.substr(0, hash);
  }
  size_t at = r.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string userinfo(r.substr(0, at));
  std::string_view a = r.substr(at + 1);
  std::string_view query;
  if (size_t q = a.find('?'); q != std::string_view::npos) {
    query = a.substr(q + 1);
    a = a.substr(0, q);
  }
  // "host:443/?..." links carry an empty path before the query: the address ends at the first "/".
  a = a.substr(0, a.find('/'));
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443" gives
  // the host "[::1]" and the port 443.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(a.substr(0, colon));  // an IPv6 address keeps its brackets
  auto port = parse_u64(a.substr(colon + 1));
  // The core refuses the whole file over one port outside 1-65535.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;

  YamlValue p = YamlValue::mapping();
  p.set("name", yaml_string(name));
  if (vless) {
    p.set("type", yaml_string("vless"));
    p.set("server", yaml_string(host));
    p.set("port", YamlValue::unsigned_integer(*port));
    p.set("uuid", yaml_string(userinfo));
    p.set("udp", YamlValue::boolean(true));
    // The link's "type" parameter is the transport, not the kind of proxy, so it goes to
    // "network".
    std::string network = param_or(query, "type", "tcp");
    p.set("network", yaml_string(network));
    std::string security = param_or(query, "security", "none");
    // With any other security value neither tls nor servername is written.
    if (security == "tls" || security == "reality") {
      p.set("tls", YamlValue::boolean(true));
      p.set("servername", yaml_string(param_or(query, "sni", host)));
      if (security == "reality") p.set("skip-cert-verify", YamlValue::boolean(true));
    }
    if (network == "ws") {
      YamlValue ws = YamlValue::mapping();
      ws.set("path", yaml_string(param_or(query, "path", "/")));
      if (auto h = query_param(query, "host"); h && !h->empty()) {
        YamlValue headers = YamlValue::mapping();
        headers.set("Host", yaml_string(*h));
        ws.set("headers", std::move(headers));
      }
      p.set("ws-opts", std::move(ws));
    }
  } else {
    p.set("type", yaml_string("hysteria2"));
    p.set("server", yaml_string(host));
    p.set("port", YamlValue::unsigned_integer(*port));
    p.set("password", yaml_string(userinfo));
    p.set("sni", yaml_string(param_or(query, "sni", host)));
    auto insecure = query_param(query, "insecure");
    // An absent parameter is an empty optional, which equals neither literal, so certificates are
    // then verified.
    p.set("skip-cert-verify", YamlValue::boolean(insecure == "true" || insecure == "1"));
  }
  return Proxy{std::move(name), std::move(p)};
}

// A name the core would refuse (taken by an earlier link, a built-in target or one of the two
// groups) gets " 2", " 3" and so on, the first that is free.
void make_names_unique(std::vector<Proxy>& proxies) {
  std::unordered_set<std::string> taken = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL",
                                           "节点选择", "自动选择"};
  for (Proxy& p : proxies) {
    std::string name = p.name;
    // The number is put after the original name in each round, so "HK 2 3" cannot arise. Three
    // links named HK become HK, HK 2 and HK 3; if an earlier link is itself called HK 2, the
    // second HK goes straight to HK 3.
    for (int n = 2; taken.contains(name); ++n) name = p.name + " " + std::to_string(n);
    taken.insert(name);
    if (name != p.name) {
      p.name = name;
      p.value.set("name", yaml_string(name));
    }
  }
}

// The fixed entries come first, then the proxies in link order. It reads p.name, so the names must
// be final by now.
YamlValue names_list(std::initializer_list<std::string_view> first, const std::vector<Proxy>& proxies) {
  YamlValue list = YamlValue::sequence();
  for (auto f : first) list.push(yaml_string(std::string(f)));
  for (auto& p : proxies) list.push(yaml_string(p.name));
  return list;
}

}  // namespace

expected<std::string, std::string> parse_subscription_content(std::string_view text,
                                                              std::string_view probe_url) {
  std::string_view t = trim(without_bom(text));
  // Owns the bytes that links and the line views point into whenever the text was decoded or
  // repaired, so it has to live until the loop below is done.
  std::string decoded;
  std::string_view links = t;
  // A Base64 reading counts only if it yields valid UTF-8; otherwise the text is read as plain
  // links. The decoded text may begin with a byte-order mark of its own, which would hide the
  // first link's scheme, so it is dropped a second time.
  if (auto b = base64_decode_lenient(t); b && valid_utf8(*b)) {
    decoded = std::move(*b);
    links = without_bom(decoded);
  } else if (!valid_utf8(t)) {
    // The written configuration must be UTF-8 the core can read: stray bytes become U+FFFD.
    decoded = utf8_lossy(t);
    links = decoded;
  }
  std::vector<Proxy> proxies;
  for (std::string_view line : lines_of(links)) {
    line = trim(line);
    if (line.empty()) continue;
    if (auto p = parse_link(line)) proxies.push_back(std::move(*p));
  }
  if (proxies.empty()) return unexpected(std::string(kNoContent));
  // Must come before the tree is built: the proxy entries and both group lists below copy the
  // names as they are at that point.
  make_names_unique(proxies);

  YamlValue root = YamlValue::mapping();
  YamlValue list = YamlValue::sequence();
  for (auto& p : proxies) list.push(p.value);
  root.set("proxies", std::move(list));

  YamlValue select = YamlValue::mapping();
  select.set("name", yaml_string("节点选择"));
  select.set("type", yaml_string("select"));
  select.set("proxies", names_list({"自动选择", "DIRECT"}, proxies));
  YamlValue auto_test = YamlValue::mapping();
  auto_test.set("name", yaml_string("自动选择"));
  auto_test.set("type", yaml_string("url-test"));
  auto_test.set("url", yaml_string(std::string(probe_url)));
  auto_test.set("interval", YamlValue::integer(300));
  auto_test.set("proxies", names_list({}, proxies));
  root.set("proxy-groups", YamlValue::sequence({std::move(select), std::move(auto_test)}));
  // MATCH applies to all traffic, so the single rule sends everything through the select group.
  root.set("rules", YamlValue::sequence({yaml_string("MATCH,节点选择")}));
  return emit_yaml(root);
}

std::string strip_listener_keys(std::string_view text) {
  std::string out;
  // One byte more than the input, for the line feed added when the last line has none.
  out.reserve(text.size() + 1);
  // True from a removed key until the next top-level line that is not a comment. In "tun:", "
  // enable: true", a blank line, "  stack: x", "proxies:", both indented lines go, the blank line
  // stays without ending the block, and "proxies:" ends it and is kept.
  bool skipping = false;
  for (std::string_view line : lines_of(without_bom(text))) {
    bool keep;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '#')) {
      // Indented lines belong to the key above; comments are kept either way.
      keep = !skipping || line[0] == '#';
    } else if (line.empty() && skipping) {
      // A blank line inside a removed block: the indented rest still belongs to it.
      keep = true;
    } else {
      // The whole key is compared, so "port: 1" is dropped while "ports: 1" stays. A line without
      // a colon is compared in full, as find then gives npos.
      std::string_view key = trim(line.substr(0, line.find(':')));
      bool listener = false;
      for (auto k : kListenerKeys) listener = listener || key == k;
      keep = !listener;
      skipping = listener;
    }
    if (keep) {
      out.append(line);
      out.push_back('\n');
    }
  }
  return out;
}

std::span<const std::string_view> listener_keys() { return kListenerKeys; }

std::span<const std::string_view> inbound_keys() { return kInboundKeys; }

NodeCounts count_nodes_and_groups(const YamlValue& value) {
  NodeCounts c;
  if (!value.is_mapping()) return c;
  if (auto* proxies = value.get("proxies"); proxies && proxies->is_sequence()) {
    for (const YamlValue& p : *proxies->as_sequence()) {
      const YamlValue* type = p.get("type");
      const std::string* t = type ? type->as_text() : nullptr;
      // An entry whose type is absent or not text still counts as a node; only the three named
      // types are left out.
      if (!t || (*t != "direct" && *t != "reject" && *t != "compatible")) ++c.nodes;
    }
  }
  if (auto* groups = value.get("proxy-groups"); groups && groups->is_sequence()) c.groups = groups->size();
  return c;
}

void release_tree(YamlValue& tree, size_t text_bytes) {
  // The tree has to be emptied first, because only memory already freed can go back to the system.
  tree = YamlValue();
  if (text_bytes >= os::kLargeDocument) os::release_free_memory();
}

expected<CountedTree, std::string> read_counted_tree(std::string_view yaml) {
  auto tree = parse_yaml(yaml);
  if (!tree) return unexpected(tree.error());
  CountedTree out{std::move(*tree), {}};
  out.counts = count_nodes_and_groups(out.tree);
  // Counted before the release, so the counts stay valid although the tree is then empty. Callers
  // must look at counts.nodes before they use the tree.
  if (out.counts.nodes == 0) release_tree(out.tree, yaml.size());
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there and be hex: "%41" becomes "A", while "%4" at the end and "%zz"
    // stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // UTF-8 is repaired only once all bytes are together, because one character may span several
  // escapes: "%E4%B8%AD" is a single character, and each byte alone would be invalid.
  return utf8_lossy(bytes);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The key is compared as written, without decoding, and a piece without "=" is passed over. In
    // "type=ws&path=%2Fa" the key "path" gives "/a".
    if (size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key)
      return percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

}  // namespace qv::subs
