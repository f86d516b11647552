/*
 * Turns one rule text into a Rule and tests a Rule against a connection. Parsing does the costly
 * and fallible work once: it picks the kind, converts addresses and port lists, and lower-cases
 * domain payloads. Matching relies on that, reading the CIDR without checking that it is present,
 * so a Rule of an address kind has to come from parse_rule or be filled in the same way. Types
 * that are accepted but cannot be evaluated become RuleKind::never, which keeps the rule in the
 * list without ever selecting its target.
 */
#include "rules.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "os/socket.h"

namespace qv::minicore {
namespace {

// Rule types a subscription may carry that this core accepts but never matches.
constexpr std::array kNeverTypes = {
    "RULE-SET",   "GEOSITE",      "PROCESS-NAME",      "PROCESS-PATH",  "PROCESS-NAME-REGEX",
    "PROCESS-PATH-REGEX", "PROCESS-NAME-WILDCARD", "PROCESS-PATH-WILDCARD", "IP-ASN", "SRC-IP-ASN",
    "IP-SUFFIX",  "SRC-IP-SUFFIX", "SRC-GEOIP",        "IN-PORT",       "IN-TYPE",
    "IN-USER",    "IN-NAME",      "NETWORK",           "UID",           "DSCP",
    "DOMAIN-REGEX", "DOMAIN-WILDCARD", "URL-REGEX",     "SCRIPT",        "USER-AGENT"};
// Kept apart from kNeverTypes because their payload contains commas, so the plain split would take
// a piece of the payload for the target.
constexpr std::array kLogicTypes = {"AND", "OR", "NOT", "SUB-RULE"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

expected<Cidr, std::string> parse_cidr(std::string_view text) {
  size_t slash = text.find('/');
  std::string addr(text.substr(0, slash));
  Cidr c;
  c.bytes = os::ip_bytes(addr);
  if (c.bytes.empty()) return unexpected("invalid IP-CIDR " + std::string(text));
  int max = static_cast<int>(c.bytes.size() * 8);
  if (slash == std::string_view::npos) {
    c.prefix = max;
  } else {
    auto p = parse_u64(text.substr(slash + 1));
    if (!p || *p > static_cast<uint64_t>(max)) return unexpected("invalid IP-CIDR " + std::string(text));
    c.prefix = static_cast<int>(*p);
  }
  return c;
}

// Accepts single ports and inclusive ranges separated by "/" or ",": "80/8000-9000" gives {80,80}
// and {8000,9000}. One bad item, or a range whose low end is above its high end, refuses the whole
// list.
expected<std::vector<std::pair<uint16_t, uint16_t>>, std::string> parse_ports(std::string_view text) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (auto& part : split(text, '/')) {
    for (auto& item : split(part, ',')) {
      std::string_view t = trim(item);
      size_t dash = t.find('-');
      auto lo = parse_u64(trim(t.substr(0, dash)));
      auto hi = dash == std::string_view::npos ? lo : parse_u64(trim(t.substr(dash + 1)));
      if (!lo || !hi || *lo > 65535 || *hi > 65535 || *lo > *hi)
        return unexpected("invalid port " + std::string(text));
      out.emplace_back(static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi));
    }
  }
  if (out.empty()) return unexpected("invalid port " + std::string(text));
  return out;
}

// Matches the name itself or a name below it, on a label boundary. For the suffix "example.com",
// "a.example.com" matches, but "notexample.com" does not, because the character before the suffix
// is "t" and not a dot.
bool domain_suffix(const std::string& host, const std::string& suffix) {
  if (host.size() == suffix.size()) return host == suffix;
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         host[host.size() - suffix.size() - 1] == '.';
}

// Built once on first use; the initialisation of a function-local static is thread-safe. The
// results are dereferenced unchecked, so an entry added here must be one that parse_cidr accepts.
const std::vector<Cidr>& private_ranges() {
  static const std::vector<Cidr> ranges = [] {
    std::vector<Cidr> v;
    for (const char* t : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::1/128",
                          "fc00::/7", "fe80::/10", "ff00::/8"})
      v.push_back(*parse_cidr(t));
    return v;
  }();
  return ranges;
}

}  // namespace

// The order of the branches matters: MATCH has no payload, so its target is the second field, and
// logic rules need their own split. Only then can the third field be taken as the target.
expected<Rule, std::string> parse_rule(const std::string& text) {
  std::vector<std::string> parts = split(text, ',');
  for (auto& p : parts) p = std::string(trim(p));
  if (parts.empty() || parts[0].empty()) return unexpected(std::string("format invalid"));
  Rule r;
  r.type = upper(parts[0]);
  if (r.type == "MATCH" || r.type == "FINAL") {
    if (parts.size() < 2 || parts[1].empty()) return unexpected(std::string("format invalid"));
    r.kind = RuleKind::match;
    r.target = parts[1];
    return r;
  }
  // For "AND,((DOMAIN,a.com),(DST-PORT,443)),Proxy" the text after the last ")" is ",Proxy", which
  // splits into an empty part and "Proxy", hence rest[1]. The payload runs from after the first
  // comma through that last ")".
  if (std::find(kLogicTypes.begin(), kLogicTypes.end(), r.type) != kLogicTypes.end()) {
    // The payload is a parenthesised list with commas of its own; the target follows the last ")".
    size_t close = text.rfind(')');
    if (close == std::string::npos) return unexpected(std::string("format invalid"));
    auto rest = split(std::string_view(text).substr(close + 1), ',');
    if (rest.size() < 2 || trim(rest[1]).empty()) return unexpected(std::string("format invalid"));
    size_t open = text.find(',');
    r.payload = std::string(trim(std::string_view(text).substr(open + 1, close + 1 - open - 1)));
    r.target = std::string(trim(rest[1]));
    r.kind = RuleKind::never;
    return r;
  }
  if (parts.size() < 3 || parts[2].empty()) return unexpected(std::string("format invalid"));
  r.payload = parts[1];
  r.target = parts[2];
  // Other trailing parameters are ignored without an error.
  for (size_t i = 3; i < parts.size(); ++i)
    if (iequals_ascii(parts[i], "no-resolve")) r.no_resolve = true;
  if (r.type == "DOMAIN") r.kind = RuleKind::domain;
  else if (r.type == "DOMAIN-SUFFIX") r.kind = RuleKind::domain_suffix;
  else if (r.type == "DOMAIN-KEYWORD") r.kind = RuleKind::domain_keyword;
  else if (r.type == "IP-CIDR" || r.type == "IP-CIDR6" || r.type == "SRC-IP-CIDR") {
    auto c = parse_cidr(r.payload);
    if (!c) return unexpected(c.error());
    r.cidr = *c;
    r.kind = r.type == "SRC-IP-CIDR" ? RuleKind::src_ip_cidr : RuleKind::ip_cidr;
  } else if (r.type == "DST-PORT" || r.type == "SRC-PORT") {
    auto p = parse_ports(r.payload);
    if (!p) return unexpected(p.error());
    r.ports = *p;
    r.kind = r.type == "DST-PORT" ? RuleKind::dst_port : RuleKind::src_port;
  } else if (r.type == "GEOIP") {
    r.kind = RuleKind::geoip;
  } else if (std::find(kNeverTypes.begin(), kNeverTypes.end(), r.type) != kNeverTypes.end()) {
    r.kind = RuleKind::never;
  } else {
    return unexpected("unsupported rule type " + parts[0]);
  }
  // rule_matches lower-cases the host and compares it with the payload as stored, so a payload
  // left in mixed case would never match.
  if (r.kind == RuleKind::domain || r.kind == RuleKind::domain_suffix || r.kind == RuleKind::domain_keyword)
    r.payload = ascii_lower(r.payload);
  return r;
}

// The IPv6 name follows the length of the parsed address and not the type as written, so an
// IP-CIDR rule holding an IPv6 range shows as "IPCIDR6".
std::string rule_display_name(const Rule& r) {
  switch (r.kind) {
    case RuleKind::match: return "Match";
    case RuleKind::domain: return "Domain";
    case RuleKind::domain_suffix: return "DomainSuffix";
    case RuleKind::domain_keyword: return "DomainKeyword";
    case RuleKind::ip_cidr: return r.cidr && r.cidr->bytes.size() == 16 ? "IPCIDR6" : "IPCIDR";
    case RuleKind::src_ip_cidr: return "SrcIPCIDR";
    case RuleKind::dst_port: return "DstPort";
    case RuleKind::src_port: return "SrcPort";
    case RuleKind::geoip: return "GeoIP";
    case RuleKind::never: return r.type;
  }
  return r.type;
}

bool cidr_contains(const Cidr& c, const std::string& ip) {
  if (ip.size() != c.bytes.size()) return false;
  int full = c.prefix / 8, rest = c.prefix % 8;
  if (ip.compare(0, static_cast<size_t>(full), c.bytes, 0, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (static_cast<unsigned char>(ip[full]) & mask) == (static_cast<unsigned char>(c.bytes[full]) & mask);
}

// Source ranges are left out because they test the client's address, which needs no name lookup.
// With no-resolve the rule asks for no lookup, yet rule_matches still tests it when the
// destination address is already known.
bool rule_needs_ip(const Rule& r) { return (r.kind == RuleKind::ip_cidr || r.kind == RuleKind::geoip) && !r.no_resolve; }

// A missing value makes a rule fail to match and is no error: domain kinds need a host and address
// kinds need a numeric address, so an IP rule tested before the name is resolved is simply passed
// over.
bool rule_matches(const Rule& r, const MatchInput& in) {
  std::string host = ascii_lower(in.host);
  switch (r.kind) {
    case RuleKind::match: return true;
    case RuleKind::domain: return !host.empty() && host == r.payload;
    case RuleKind::domain_suffix: return !host.empty() && domain_suffix(host, r.payload);
    case RuleKind::domain_keyword: return !host.empty() && host.find(r.payload) != std::string::npos;
    case RuleKind::ip_cidr: return !in.dst_ip.empty() && cidr_contains(*r.cidr, os::ip_bytes(in.dst_ip));
    case RuleKind::src_ip_cidr: return !in.src_ip.empty() && cidr_contains(*r.cidr, os::ip_bytes(in.src_ip));
    case RuleKind::dst_port:
    case RuleKind::src_port: {
      uint16_t p = r.kind == RuleKind::dst_port ? in.dst_port : in.src_port;
      return std::any_of(r.ports.begin(), r.ports.end(), [&](auto& range) { return p >= range.first && p <= range.second; });
    }
    case RuleKind::geoip: {
      // Only the local ranges are known here; country codes never match.
      if (!iequals_ascii(r.payload, "LAN") && !iequals_ascii(r.payload, "PRIVATE")) return false;
      if (in.dst_ip.empty()) return false;
      std::string b = os::ip_bytes(in.dst_ip);
      // The ranges mix both address families; the length check in cidr_contains skips those of the
      // other one.
      return std::any_of(private_ranges().begin(), private_ranges().end(), [&](auto& c) { return cidr_contains(c, b); });
    }
    case RuleKind::never: return false;
  }
  return false;
}

}  // namespace qv::minicore
