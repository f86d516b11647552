/*
 * Checks rule handling without opening a connection. One part parses rule lines and matches them
 * against hand-made inputs, another feeds in lines the parser must refuse. The last part loads a
 * small config, installs it in a Core and asks route for decisions, first by the rules and then
 * after switching the mode. The mode is state kept in the Core, so the order of those last checks
 * matters.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "core_state.h"
#include "rules.h"

namespace qv::minicore {
namespace {

TEST(Rules, MatchTable) {
  struct Case {
    const char* rule;
    MatchInput in;
    bool match;
  };
  // An empty host or address stands for a connection where that part is not known, so a domain
  // rule has nothing to match in an address-only input.
  auto at = [](const char* host, const char* ip, uint16_t port, const char* src = "") {
    MatchInput in;
    in.host = host;
    in.dst_ip = ip;
    in.dst_port = port;
    in.src_ip = src;
    return in;
  };
  const Case cases[] = {
      {"MATCH,P", at("a.com", "", 80), true},
      {"DOMAIN,example.com,P", at("example.com", "", 80), true},
      {"DOMAIN,example.com,P", at("EXAMPLE.com", "", 80), true},
      {"DOMAIN,example.com,P", at("www.example.com", "", 80), false},
      {"DOMAIN-SUFFIX,example.com,P", at("www.example.com", "", 80), true},
      {"DOMAIN-SUFFIX,example.com,P", at("example.com", "", 80), true},
      {"DOMAIN-SUFFIX,example.com,P", at("badexample.com", "", 80), false},
      {"DOMAIN-SUFFIX,example.com,P", at("", "93.184.216.34", 80), false},
      {"DOMAIN-KEYWORD,goog,P", at("www.google.com", "", 443), true},
      {"DOMAIN-KEYWORD,goog,P", at("example.org", "", 443), false},
      {"IP-CIDR,10.0.0.0/8,P", at("", "10.2.3.4", 80), true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", at("", "11.2.3.4", 80), false},
      {"IP-CIDR,192.168.1.0/25,P", at("", "192.168.1.127", 80), true},
      {"IP-CIDR,192.168.1.0/25,P", at("", "192.168.1.128", 80), false},
      {"IP-CIDR6,2001:db8::/32,P", at("", "2001:db8::1", 80), true},
      {"IP-CIDR6,2001:db8::/32,P", at("", "10.0.0.1", 80), false},
      {"DST-PORT,443,P", at("a.com", "", 443), true},
      {"DST-PORT,8000-8100,P", at("a.com", "", 8080), true},
      {"DST-PORT,80/443,P", at("a.com", "", 22), false},
      {"SRC-IP-CIDR,127.0.0.0/8,P", at("a.com", "", 80, "127.0.0.1"), true},
      {"GEOIP,LAN,DIRECT", at("", "192.168.3.4", 80), true},
      {"GEOIP,LAN,DIRECT", at("", "8.8.8.8", 80), false},
      {"GEOIP,CN,DIRECT", at("", "1.2.4.8", 80), false},
      {"RULE-SET,ads,REJECT", at("ads.com", "", 80), false},
      {"AND,((DOMAIN,a.com),(DST-PORT,443)),P", at("a.com", "", 443), false},
  };
  for (auto& c : cases) {
    auto r = parse_rule(c.rule);
    ASSERT_TRUE(r) << c.rule << ": " << r.error();
    EXPECT_EQ(rule_matches(*r, c.in), c.match) << c.rule << " / " << c.in.host << c.in.dst_ip;
  }
}

TEST(Rules, TargetsAndBadRules) {
  // The commas inside the parentheses belong to the condition. The target is the field after them,
  // and a trailing no-resolve must not be taken for it.
  auto logic = parse_rule("AND,((DOMAIN,a.com),(DST-PORT,443)),Proxy,no-resolve");
  ASSERT_TRUE(logic);
  EXPECT_EQ(logic->target, "Proxy");
  EXPECT_EQ(parse_rule(" MATCH , P ")->target, "P");
  // Missing targets, an octet above 255, a prefix longer than 32 bits, a port above 65535 and an
  // unknown type must all be refused at parse time.
  for (const char* bad : {"", "DOMAIN,a.com", "MATCH", "IP-CIDR,300.0.0.0/8,P", "IP-CIDR,10.0.0.0/40,P",
                          "DST-PORT,99999,P", "NOPE,x,P"})
    EXPECT_FALSE(parse_rule(bad)) << bad;
}

// Returns an empty Config on failure, so the caller can go on while the EXPECT has already marked
// the test as failed.
Config config_of(const char* text) {
  auto c = load_config_text(text);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : Config{};
}

TEST(Routing, FirstMatchWinsAndModesOverrideRules) {
  Config c2 = config_of(R"({
    "proxies": [{"name": "A", "type": "socks5", "server": "127.0.0.1", "port": 1}],
    "proxy-groups": [{"name": "G", "type": "select", "proxies": ["A", "DIRECT"]}],
    "rules": ["DST-PORT,22,PASS", "DOMAIN-SUFFIX,a.com,G", "DOMAIN,x.a.com,REJECT", "MATCH,DIRECT"]})");
  Core core("/nonexistent");
  core.install(std::make_shared<Config>(c2));
  os::Endpoint src{"127.0.0.1", 5000};
  // x.a.com fits both the suffix rule and the later REJECT; the earlier one decides.
  EXPECT_EQ(core.route(c2, "x.a.com", "", 80, src, "").target, "G");
  EXPECT_EQ(core.route(c2, "x.a.com", "", 80, src, "").rule, "DomainSuffix");
  EXPECT_EQ(core.route(c2, "a.com", "", 22, src, "").target, "G");  // PASS goes on to the next rule
  EXPECT_EQ(core.route(c2, "b.com", "", 80, src, "").rule, "Match");
  EXPECT_EQ(core.route(c2, "b.com", "", 80, src, "A").target, "A");  // a listener's proxy beats the rules
  core.set_mode("global");
  EXPECT_EQ(core.route(c2, "b.com", "", 80, src, "").target, "GLOBAL");
  core.set_mode("direct");
  EXPECT_EQ(core.route(c2, "a.com", "", 80, src, "").target, "DIRECT");
  // The group comes last and the node it currently selects first. Nothing was chosen for G, so its
  // first member A stands.
  EXPECT_EQ(core.chain_names(c2, "G"), (std::vector<std::string>{"A", "G"}));
}

}  // namespace
}  // namespace qv::minicore
