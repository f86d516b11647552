#pragma once
// Routing rules: "TYPE,payload,target[,params]" and "MATCH,target", first match wins.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace qv::minicore {

enum class RuleKind {
  match,
  domain,
  domain_suffix,
  domain_keyword,
  ip_cidr,
  src_ip_cidr,
  dst_port,
  src_port,
  geoip,
  never,  // understood but never matching here (rule sets, process names, logic rules, ...)
};

struct Cidr {
  std::string bytes;  // 4 or 16 address bytes
  int prefix = 0;
};

struct Rule {
  RuleKind kind = RuleKind::never;
  std::string type;     // as written, upper-cased ("DOMAIN-SUFFIX")
  std::string payload;  // as written
  std::string target;
  bool no_resolve = false;
  std::optional<Cidr> cidr;
  std::vector<std::pair<uint16_t, uint16_t>> ports;
};

// Parses one rule text; the target is not checked here.
expected<Rule, std::string> parse_rule(const std::string& text);

// What a connection asks for, as the rules see it.
struct MatchInput {
  std::string host;    // domain name, or "" when the request named an address
  std::string dst_ip;  // numeric, or "" until resolved
  uint16_t dst_port = 0;
  std::string src_ip;
  uint16_t src_port = 0;
};

// The rule name shown in the connection list ("DomainSuffix", "Match", ...).
std::string rule_display_name(const Rule& r);
bool cidr_contains(const Cidr& c, const std::string& ip_bytes);
// Whether the rule wants the destination address, so a name must be resolved first.
bool rule_needs_ip(const Rule& r);
bool rule_matches(const Rule& r, const MatchInput& in);

}  // namespace qv::minicore
