#pragma once
// The configuration the core runs on, checked as a whole before anything is bound or replaced.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "rules.h"

namespace qv::minicore {

struct ProxyDef {
  std::string name;
  std::string type;  // lower case as written: "socks5", "http", "ss", ...
  std::string server;
  uint16_t port = 0;
  std::string username, password;
  bool udp = false;
  std::string dialer_proxy;
  bool dialable() const { return type == "socks5" || type == "http"; }
};

struct GroupDef {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> members;
};

struct ListenerDef {
  std::string name;
  std::string type;
  std::string listen;
  uint16_t port = 0;
  std::string proxy;  // "" routes by the rules
};

struct Config {
  uint16_t mixed_port = 0;  // 0: none
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string controller;  // "host:port", "" for none
  std::string secret;
  std::string mode = "rule";
  std::string log_level = "info";
  bool ipv6 = false;
  bool store_selected = false;
  bool tun_enable = false;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;  // file order; a GLOBAL the file does not define comes last
  std::vector<Rule> rules;
  std::vector<ListenerDef> listeners;

  const ProxyDef* proxy(const std::string& name) const;
  const GroupDef* group(const std::string& name) const;
  // Host the mixed port listens on.
  std::string mixed_host() const;

  std::unordered_map<std::string, size_t> proxy_index, group_index;
};

// Names that always exist besides the configured ones.
bool is_builtin(const std::string& name);
std::string builtin_type(const std::string& name);  // "Direct", "Reject", ...
std::string group_type_name(const std::string& type);  // "Selector", "URLTest", ...
std::string proxy_type_name(const std::string& type);  // "Socks5", "Http", "Shadowsocks", ...

// Builds and checks a configuration from its parsed document. Errors read like the real core's.
expected<Config, std::string> config_from_document(const json& doc);
// Reads and parses a configuration file or text (YAML; JSON is YAML too).
expected<json, std::string> parse_config_text(const std::string& text);
expected<Config, std::string> load_config_text(const std::string& text);
expected<Config, std::string> load_config_file(const std::filesystem::path& path);

// "host:port" split; host may be "" (every interface) or a bracketed IPv6 literal.
expected<std::pair<std::string, uint16_t>, std::string> split_host_port(const std::string& text);

}  // namespace qv::minicore
