#pragma once
// What a subscription source delivers, turned into the Clash YAML the store keeps, and measured.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/yaml.h"

namespace qv::subs {

// Share links (vless, hysteria2, hy2), one per line, plain or Base64, as a whole Clash
// configuration: the proxies in line order, a select group "节点选择", a url-test group "自动选择"
// that probes probe_url (the generate_204 address), and the rule "MATCH,节点选择". Other lines, and
// links whose port is not 1-65535, are skipped; with no proxy at all the error is
// "既不是 Clash 配置，也解析不出节点链接". A name already taken (by an earlier link, a built-in
// target or one of the two groups) gets " 2", " 3" and so on. A leading byte-order mark is dropped.
expected<std::string, std::string> parse_subscription_content(std::string_view text,
                                                              std::string_view probe_url);

// Drops the top-level keys with which a subscription could take over the program's own listener,
// controller, mode and log settings, with the indented lines below them. A line filter, not a parse;
// the result ends with a line feed and has no carriage returns. A leading byte-order mark is dropped,
// so the first line's key is seen.
std::string strip_listener_keys(std::string_view text);
// The fourteen top-level keys it drops.
std::span<const std::string_view> listener_keys();
// The other top-level keys the configuration never takes from a subscription: extra inbounds and
// inbound servers (listeners, tunnels, tuic-server, ss-config, vmess-config), control surfaces
// (external-controller-tls/-unix/-pipe/-cors, external-ui-url/-name, external-doh-server) and the
// keys that decide who may use the inbound ports (authentication, skip-auth-prefixes,
// lan-allowed-ips, lan-disallowed-ips). Removed from the parsed tree, not by the line filter.
std::span<const std::string_view> inbound_keys();

struct NodeCounts {
  uint64_t nodes = 0;   // entries of `proxies`, except those of type direct, reject, compatible
  uint64_t groups = 0;  // entries of `proxy-groups`
};
NodeCounts count_nodes_and_groups(const YamlValue& value);
// Lets go of a tree; for the tree of a large text (text_bytes) the memory goes back to the system.
void release_tree(YamlValue& tree, size_t text_bytes);
// A subscription's YAML text read, with its counts, or the parser's error. A text without nodes
// keeps no tree: its memory is let go of before this returns.
struct CountedTree {
  YamlValue tree;
  NodeCounts counts;
};
expected<CountedTree, std::string> read_counted_tree(std::string_view yaml);

// "%" and two hex digits become that byte; everything else ("+" too) stays. Invalid UTF-8 in the
// result becomes U+FFFD.
std::string percent_decode(std::string_view text);
// The percent-decoded value of the first "key=value" piece of an "&"-separated query; none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace qv::subs
