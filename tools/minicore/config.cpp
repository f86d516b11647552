/*
 * Turns the YAML text of a configuration into a checked Config, or into the message of the first
 * error met. A file's text is parsed into a JSON document, the top-level settings are read from
 * it, and then proxies, groups, rules and listeners are added in turn. That order matters: each
 * step looks names up in proxy_index and group_index, which the steps before it have filled. The
 * indexes hold positions in the proxies and groups vectors, so an entry and its index must be
 * added together. The remaining functions answer lookups by name and give the display names of
 * types.
 */
#include "config.h"

#include <algorithm>
#include <array>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"

namespace qv::minicore {
namespace {

// Names that exist without being defined. No proxy may take one, and a group may take only GLOBAL;
// matching is by exact case, so a proxy may be called "direct".
constexpr std::array kBuiltins = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
// Real proxy types: accepted with a server and a port, but not dialable here.
constexpr std::array kOtherTypes = {"ss",   "ssr",      "vmess",     "vless", "trojan", "hysteria", "hysteria2",
                                    "tuic", "wireguard", "snell",    "ssh",   "mieru",  "anytls",   "direct",
                                    "dns",  "reject"};
constexpr std::array kGroupTypes = {"select", "url-test", "fallback", "load-balance", "relay"};

// A YAML scalar as text ("" for null and for collections).
std::string scalar_text(const json& v) {
  // Numbers and booleans become text as well, so a proxy named 123 without quotes is found by a
  // rule or group that writes "123".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return v.dump();
  return "";
}

// A key with a null value counts as absent, and so does any key of something that isn't a mapping.
// The pointer leads into the document and lasts only as long as that does.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Never fails: a value that is neither a boolean nor the word true or false in any case gives the
// default. "TRUE" is true, while 1 and "yes" give `dflt`.
bool bool_of(const json& obj, const char* key, bool dflt) {
  const json* v = member(obj, key);
  if (!v) return dflt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    std::string s = ascii_lower(v->get<std::string>());
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return dflt;
}

// Absent, null, a list and a mapping all give "", which is why callers test for an empty string to
// report a missing field.
std::string text_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? scalar_text(*v) : "";
}

expected<uint16_t, std::string> port_of(const json& v, const std::string& what) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // An unsigned value too large for int64_t turns negative here and fails the range check. Port
    // 0 passes; a float such as 80.0 takes neither branch and is refused.
    int64_t n = v.get<int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
  } else if (v.is_string()) {
    if (auto n = parse_u64(v.get<std::string>()); n && *n <= 65535) return static_cast<uint16_t>(*n);
  }
  return unexpected(fmt::format("{}: invalid port {}", what, v.dump()));
}

// Must run first, on an empty Config: groups, rules and listeners check their names against the
// index built here.
expected<void, std::string> read_proxies(const json& doc, Config& cfg) {
  const json* list = member(doc, "proxies");
  if (!list) return {};
  if (!list->is_array()) return unexpected(std::string("proxies: must be a list"));
  for (size_t i = 0; i < list->size(); ++i) {
    const json& p = (*list)[i];
    if (!p.is_object()) return unexpected(fmt::format("proxy {}: must be a mapping", i));
    ProxyDef d;
    d.name = text_of(p, "name");
    if (d.name.empty()) return unexpected(fmt::format("proxy {}: missing name", i));
    d.type = ascii_lower(text_of(p, "type"));
    if (d.type.empty()) return unexpected(fmt::format("proxy {}: missing type", i));
    bool other = std::find(kOtherTypes.begin(), kOtherTypes.end(), d.type) != kOtherTypes.end();
    if (!d.dialable() && !other) return unexpected(fmt::format("proxy {}: unsupport proxy type: {}", i, d.type));
    // These three have no server to reach, so server and port keep their defaults even if the
    // entry gives them.
    if (d.type != "direct" && d.type != "dns" && d.type != "reject") {
      d.server = text_of(p, "server");
      if (d.server.empty()) return unexpected(fmt::format("proxy {}: missing server", i));
      const json* port = member(p, "port");
      if (!port) return unexpected(fmt::format("proxy {}: missing port", i));
      auto n = port_of(*port, fmt::format("proxy {}", i));
      if (!n) return unexpected(n.error());
      d.port = *n;
    }
    d.username = text_of(p, "username");
    d.password = text_of(p, "password");
    d.udp = bool_of(p, "udp", false);
    // Only recorded here, since it may name a later proxy or a group that isn't read yet;
    // check_loops verifies it.
    d.dialer_proxy = text_of(p, "dialer-proxy");
    if (cfg.proxy_index.count(d.name) || is_builtin(d.name))
      return unexpected(fmt::format("proxy {} is the duplicate name", d.name));
    // The size before the push is the position the new entry gets: the first proxy has index 0.
    cfg.proxy_index[d.name] = cfg.proxies.size();
    cfg.proxies.push_back(std::move(d));
  }
  return {};
}

expected<void, std::string> read_groups(const json& doc, Config& cfg) {
  const json* list = member(doc, "proxy-groups");
  if (list && !list->is_array()) return unexpected(std::string("proxy-groups: must be a list"));
  if (list) {
    // Names first, so a group may name a group defined after it.
    for (size_t i = 0; i < list->size(); ++i) {
      const json& g = (*list)[i];
      if (!g.is_object()) return unexpected(fmt::format("proxy group[{}]: must be a mapping", i));
      GroupDef d;
      d.name = text_of(g, "name");
      if (d.name.empty()) return unexpected(fmt::format("proxy group[{}]: missing name", i));
      d.type = ascii_lower(text_of(g, "type"));
      if (std::find(kGroupTypes.begin(), kGroupTypes.end(), d.type) == kGroupTypes.end())
        return unexpected(fmt::format("proxy group[{}]: {}: unsupported group type: {}", i, d.name, d.type));
      // Proxies and groups share one set of names, so a name found in one index is never in the
      // other. GLOBAL is the exception among the built-in names: a configuration may define it
      // itself.
      if (cfg.group_index.count(d.name) || cfg.proxy_index.count(d.name) || (is_builtin(d.name) && d.name != "GLOBAL"))
        return unexpected(fmt::format("proxy group {} is the duplicate name", d.name));
      cfg.group_index[d.name] = cfg.groups.size();
      cfg.groups.push_back(std::move(d));
    }
    for (size_t i = 0; i < list->size(); ++i) {
      const json& g = (*list)[i];
      // The first pass added exactly one group for each list entry, so the positions match. The
      // reference stays valid because this loop adds no groups; the default GLOBAL must therefore
      // come after it.
      GroupDef& d = cfg.groups[i];
      const json* members = member(g, "proxies");
      if (members && !members->is_array()) return unexpected(fmt::format("proxy group[{}]: {}: proxies must be a list", i, d.name));
      if (members) {
        for (auto& m : *members) {
          std::string name = scalar_text(m);
          // A group that lists itself gets past this check, as its name is already indexed;
          // check_loops then refuses it.
          if (!cfg.proxy_index.count(name) && !cfg.group_index.count(name) && !is_builtin(name))
            return unexpected(fmt::format("proxy group[{}]: '{}' not found", i, name));
          d.members.push_back(name);
        }
      }
      // Listed members take precedence: the include-all keys count only when there are none, and
      // they add the proxies, not other groups.
      if (d.members.empty() && (bool_of(g, "include-all", false) || bool_of(g, "include-all-proxies", false)))
        for (auto& p : cfg.proxies) d.members.push_back(p.name);
      // Providers are not loaded here, so a group that only has `use` keeps no members of its own.
      if (d.members.empty() && !member(g, "use"))
        return unexpected(fmt::format("proxy group[{}]: {}: `use` or `proxies` missing", i, d.name));
      // Reached only by a group with `use` alone. With this entry each group has at least one
      // member.
      if (d.members.empty()) d.members.push_back("COMPATIBLE");
    }
  }
  // Also done when the document has no groups at all. With proxies a and b and a group g, the
  // members are DIRECT, REJECT, a, b, g; GLOBAL doesn't list itself, because it is added after its
  // members are gathered.
  if (!cfg.group_index.count("GLOBAL")) {
    GroupDef g{"GLOBAL", "select", {"DIRECT", "REJECT"}};
    for (auto& p : cfg.proxies) g.members.push_back(p.name);
    for (auto& x : cfg.groups) g.members.push_back(x.name);
    cfg.group_index["GLOBAL"] = cfg.groups.size();
    cfg.groups.push_back(std::move(g));
  }
  return {};
}

// Proxies reach their server through `dialer-proxy`, groups through their members: a cycle in these
// edges would dial forever.
expected<void, std::string> check_loops(const Config& cfg) {
  std::unordered_map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  // Depth-first walk that returns the text of the first cycle found, or nothing. Built-in names
  // have no edges and end it.
  std::function<std::optional<std::string>(const std::string&)> visit = [&](const std::string& name) -> std::optional<std::string> {
    // The reference survives the inserts made by deeper visits: an unordered_map may rehash, but
    // its elements stay where they are.
    int& st = state[name];
    if (st == 2) return std::nullopt;
    if (st == 1) {
      // Names leading up to the cycle are left out: with a, b, c on the path and b met again, the
      // text is "b -> c -> b".
      auto from = std::find(path.begin(), path.end(), name);
      std::string cycle;
      for (auto it = from; it != path.end(); ++it) cycle += *it + " -> ";
      return cycle + name;
    }
    st = 1;
    path.push_back(name);
    std::vector<std::string> next;
    if (auto* p = cfg.proxy(name); p && !p->dialer_proxy.empty()) next.push_back(p->dialer_proxy);
    // GLOBAL is treated as an end point. Its default list names every group, so following it would
    // make a loop of any group that lists GLOBAL as a member.
    if (auto* g = cfg.group(name); g && name != "GLOBAL") next = g->members;
    for (auto& n : next)
      if (auto c = visit(n)) return c;
    path.pop_back();
    // Marking the name done lets later visits stop at it, so shared members are walked once
    // however many groups list them.
    state[name] = 2;
    return std::nullopt;
  };
  // Must come before the walk, which takes an unknown name for an end point without complaint.
  // Group members need no such check, as read_groups has made it.
  for (auto& p : cfg.proxies) {
    if (!p.dialer_proxy.empty() && !cfg.proxy_index.count(p.dialer_proxy) && !cfg.group_index.count(p.dialer_proxy) &&
        !is_builtin(p.dialer_proxy))
      return unexpected(fmt::format("proxy {}: dialer-proxy '{}' not found", p.name, p.dialer_proxy));
  }
  // Every proxy and group serves as a starting point, because a cycle may be unreachable from the
  // rest.
  for (auto& p : cfg.proxies)
    if (auto c = visit(p.name)) return unexpected("loop is detected in ProxyGroup or dialer-proxy: [" + *c + "]");
  for (auto& g : cfg.groups)
    if (auto c = visit(g.name)) return unexpected("loop is detected in ProxyGroup or dialer-proxy: [" + *c + "]");
  return {};
}

// Gives a full answer only once both proxies and groups are read.
bool target_exists(const Config& cfg, const std::string& name) {
  return is_builtin(name) || cfg.proxy_index.count(name) || cfg.group_index.count(name);
}

expected<void, std::string> read_rules(const json& doc, Config& cfg) {
  const json* list = member(doc, "rules");
  if (!list) return {};
  if (!list->is_array()) return unexpected(std::string("rules: must be a list"));
  for (size_t i = 0; i < list->size(); ++i) {
    std::string text = scalar_text((*list)[i]);
    auto r = parse_rule(text);
    if (!r) return unexpected(fmt::format("rules[{}] [{}] error: {}", i, text, r.error()));
    if (!target_exists(cfg, r->target))
      return unexpected(fmt::format("rules[{}] [{}] error: proxy [{}] not found", i, text, r->target));
    // Rules keep the order of the document, and one bad rule rejects the whole configuration.
    cfg.rules.push_back(std::move(*r));
  }
  return {};
}

expected<void, std::string> read_listeners(const json& doc, Config& cfg) {
  const json* list = member(doc, "listeners");
  if (!list) return {};
  if (!list->is_array()) return unexpected(std::string("listeners: must be a list"));
  // Names must differ among listeners only; a listener may share its name with a proxy or a group.
  std::set<std::string> names;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& l = (*list)[i];
    if (!l.is_object()) return unexpected(fmt::format("listener {}: must be a mapping", i));
    ListenerDef d;
    d.name = text_of(l, "name");
    if (d.name.empty()) return unexpected(fmt::format("listener {}: missing name", i));
    if (!names.insert(d.name).second) return unexpected(fmt::format("listener {} is the duplicate name", d.name));
    d.type = ascii_lower(text_of(l, "type"));
    if (d.type != "mixed" && d.type != "http" && d.type != "socks")
      return unexpected(fmt::format("listener {}: unsupported listener type: {}", d.name, d.type));
    const json* port = member(l, "port");
    if (!port) return unexpected(fmt::format("listener {}: missing port", d.name));
    auto n = port_of(*port, "listener " + d.name);
    if (!n) return unexpected(n.error());
    d.port = *n;
    d.listen = text_of(l, "listen");
    // Without an address the listener takes all IPv4 interfaces, whatever allow-lan says.
    if (d.listen.empty()) d.listen = "0.0.0.0";
    d.proxy = text_of(l, "proxy");
    if (!d.proxy.empty() && !target_exists(cfg, d.proxy))
      return unexpected(fmt::format("listener {}: proxy [{}] not found", d.name, d.proxy));
    cfg.listeners.push_back(std::move(d));
  }
  return {};
}

}  // namespace

// Null for groups and built-in names as well as unknown ones. The pointer leads into the vector,
// so adding a proxy may invalidate it.
const ProxyDef* Config::proxy(const std::string& name) const {
  auto it = proxy_index.find(name);
  return it == proxy_index.end() ? nullptr : &proxies[it->second];
}

const GroupDef* Config::group(const std::string& name) const {
  auto it = group_index.find(name);
  return it == group_index.end() ? nullptr : &groups[it->second];
}

// bind_address counts only with allow_lan on; otherwise the host is loopback even if an address is
// set. "*" stands for no particular address.
std::string Config::mixed_host() const {
  if (!allow_lan) return "127.0.0.1";
  return bind_address.empty() ? "*" : bind_address;
}

bool is_builtin(const std::string& name) {
  return std::find(kBuiltins.begin(), kBuiltins.end(), name) != kBuiltins.end();
}

// GLOBAL and any name that isn't built in both end as "Selector", so ask is_builtin first where
// the difference matters.
std::string builtin_type(const std::string& name) {
  if (name == "DIRECT") return "Direct";
  if (name == "REJECT") return "Reject";
  if (name == "REJECT-DROP") return "RejectDrop";
  if (name == "PASS") return "Pass";
  if (name == "COMPATIBLE") return "Compatible";
  return "Selector";
}

std::string group_type_name(const std::string& type) {
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  if (type == "relay") return "Relay";
  return "Selector";
}

// Expects the lower-case type that read_proxies stores; a type not in the table comes back
// unchanged.
std::string proxy_type_name(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"socks5", "Socks5"}, {"http", "Http"},       {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"},
      {"vmess", "Vmess"},   {"vless", "Vless"},     {"trojan", "Trojan"},  {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"}, {"wireguard", "WireGuard"}, {"snell", "Snell"},
      {"ssh", "Ssh"},       {"mieru", "Mieru"},     {"anytls", "AnyTLS"},  {"direct", "Direct"},
      {"dns", "Dns"},       {"reject", "Reject"}};
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

expected<Config, std::string> config_from_document(const json& doc) {
  if (!doc.is_object()) return unexpected(std::string("configuration root must be a mapping"));
  Config cfg;
  if (const json* v = member(doc, "mixed-port")) {
    auto p = port_of(*v, "mixed-port");
    if (!p) return unexpected(p.error());
    cfg.mixed_port = *p;
  }
  cfg.allow_lan = bool_of(doc, "allow-lan", false);
  // Set only when the key is present, so that an absent one leaves the default of Config in place.
  if (const json* v = member(doc, "bind-address")) cfg.bind_address = scalar_text(*v);
  cfg.controller = text_of(doc, "external-controller");
  if (!cfg.controller.empty()) {
    // Split only to check the form; the address is kept as text. An empty controller skips the
    // check.
    auto hp = split_host_port(cfg.controller);
    if (!hp) return unexpected("external-controller: " + hp.error());
  }
  cfg.secret = text_of(doc, "secret");
  if (const json* v = member(doc, "mode")) {
    std::string m = ascii_lower(scalar_text(*v));
    // The message quotes the mode as written, while the lower-case form is compared and stored:
    // "Rule" is kept as "rule".
    if (m != "rule" && m != "global" && m != "direct") return unexpected(fmt::format("mode: {} is invalid", scalar_text(*v)));
    cfg.mode = m;
  }
  if (const json* v = member(doc, "log-level")) cfg.log_level = ascii_lower(scalar_text(*v));
  cfg.ipv6 = bool_of(doc, "ipv6", false);
  // If `profile` isn't a mapping, bool_of finds no key in it and gives false rather than an error.
  if (const json* v = member(doc, "profile")) cfg.store_selected = bool_of(*v, "store-selected", false);
  if (const json* v = member(doc, "tun")) cfg.tun_enable = bool_of(*v, "enable", false);
  // Groups need the proxy names, the loop check needs both, and rules and listeners may target
  // either, so these calls can't be reordered freely.
  if (auto r = read_proxies(doc, cfg); !r) return unexpected(r.error());
  if (auto r = read_groups(doc, cfg); !r) return unexpected(r.error());
  if (auto r = check_loops(cfg); !r) return unexpected(r.error());
  if (auto r = read_rules(doc, cfg); !r) return unexpected(r.error());
  if (auto r = read_listeners(doc, cfg); !r) return unexpected(r.error());
  return cfg;
}

expected<Config, std::string> load_config_text(const std::string& text) {
  auto doc = parse_config_text(text);
  if (!doc) return unexpected(doc.error());
  // The values are copied out of the document, so it can be moved away afterwards, whether or not
  // this succeeded.
  auto cfg = config_from_document(*doc);
  // The document of a large file takes a while to free; the caller goes on without waiting for it.
  if (text.size() >= (1u << 20)) std::thread([d = std::move(*doc)] {}).detach();
  return cfg;
}

expected<Config, std::string> load_config_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(fmt::format("open {}: no such file or directory", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return load_config_text(ss.str());
}

expected<std::pair<std::string, uint16_t>, std::string> split_host_port(const std::string& text) {
  // The last colon separates the port, so "[::1]:9090" gives "::1" and 9090, and ":9090" gives an
  // empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return unexpected("missing port in address " + text);
  std::string host = text.substr(0, colon);
  // An IPv6 host needs its brackets: in "::1:9090" nothing else tells the address from the port,
  // so it is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return unexpected("too many colons in address " + text);
  auto port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return unexpected("invalid port in address " + text);
  return std::make_pair(host, static_cast<uint16_t>(*port));
}

}  // namespace qv::minicore
