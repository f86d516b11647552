/*
 * Checks how a subscription body becomes a YAML configuration: share links, plain or in Base64,
 * turn into proxies, their names are made unique, and two groups and a catch-all rule are built
 * around them. Most of these tests parse the generated text again, so they also show that it can
 * be read back. The others cover the filter that drops listener keys line by line, the node and
 * group counts, percent decoding and the query look-up.
 */
#include "subs/content.h"

#include <gtest/gtest.h>

namespace qv::subs {
namespace {

constexpr std::string_view kProbe = "http://probe.test/generate_204";
// The one answer for a body without a usable link, whatever the reason.
constexpr std::string_view kNoContent = "既不是 Clash 配置，也解析不出节点链接";

// The proxies a text yields, each written as block YAML.
std::vector<std::string> proxies_of(std::string_view text) {
  // A failure comes back as a single "error: ..." entry, so a comparison fails with readable text.
  auto out = parse_subscription_content(text, kProbe);
  if (!out) return {"error: " + out.error()};
  auto doc = parse_yaml(*out);
  // Has to be EXPECT: ASSERT returns without a value and cannot be used in a function that returns
  // a vector.
  EXPECT_TRUE(doc.has_value()) << *out;
  std::vector<std::string> r;
  // Emitting each proxy as text compares the order of its fields as well as their values.
  for (auto& p : *doc->get("proxies")->as_sequence()) r.push_back(*emit_yaml(p));
  return r;
}

std::string base64(std::string_view bytes, bool url_safe, bool pad, size_t wrap) {
  const char* abc = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    // A group with have bytes gives have + 1 characters, and the rest is padding. The single byte
    // FF gives the sextets 63 and 48, so "/w" and then "==".
    size_t have = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 4; ++k) {
      if (k <= have)
        out += abc[(n >> (18 - 6 * k)) & 63];
      else if (pad)
        out += '=';
    }
  }
  // Each inserted CR LF shifts the rest by two, hence the step of wrap + 2: with 76 the breaks go
  // in at 76, 154 and 232. None is added at the very end.
  if (wrap)
    for (size_t at = wrap; at < out.size(); at += wrap + 2) out.insert(at, "\r\n");
  return out;
}

TEST(ShareLinks, EachSchemeWithItsFieldsDefaultsAndDecoding) {
  // The fragment is the decoded name; without one it is 未命名, while a bare # gives an empty name.
  // The server name falls back to the host only when sni is absent, and network to tcp only when
  // type is absent. insecure is true for "1" and "true" in exactly that form, so "True" is false.
  // User and host part at the first @, host and port at the last colon, which is why a%40b@x@h
  // yields the server x@h and an IPv6 address keeps its colons.
  struct Case {
    const char* link;
    const char* proxy;
  } cases[] = {
      {"vless://U@h:443?type=ws&security=tls&path=%2Fw&host=cdn#%E8%8A%82",
       "name: 节\ntype: vless\nserver: h\nport: 443\nuuid: U\nudp: true\nnetwork: ws\ntls: true\nservername: "
       "h\n"
       "ws-opts:\n  path: /w\n  headers:\n    Host: cdn\n"},
      {"vless://U@h:443?security=reality&sni=s#r",
       "name: r\ntype: vless\nserver: h\nport: 443\nuuid: U\nudp: true\nnetwork: tcp\ntls: true\nservername: "
       "s\n"
       "skip-cert-verify: true\n"},
      {"vless://U@h:443?security=none&sni=s#none",
       "name: none\ntype: vless\nserver: h\nport: 443\nuuid: U\nudp: true\nnetwork: tcp\n"},
      // ws without path or host; a host given empty counts as absent; sni given empty is used.
      {"vless://U@h:80?type=ws&host=&security=tls&sni=#w",
       "name: w\ntype: vless\nserver: h\nport: 80\nuuid: U\nudp: true\nnetwork: ws\ntls: true\nservername: "
       "''\n"
       "ws-opts:\n  path: /\n"},
      {"vless://U@h:1?type=#e",
       "name: e\ntype: vless\nserver: h\nport: 1\nuuid: U\nudp: true\nnetwork: ''\n"},
      {"hy2://pw@h:8443?insecure=1#hy",
       "name: hy\ntype: hysteria2\nserver: h\nport: 8443\npassword: pw\nsni: h\nskip-cert-verify: true\n"},
      {"hy2://pw@h:8443?insecure=True&sni=x#hy",
       "name: hy\ntype: hysteria2\nserver: h\nport: 8443\npassword: pw\nsni: x\nskip-cert-verify: false\n"},
      {"hysteria2://pw@h:1?insecure=true",
       "name: 未命名\ntype: hysteria2\nserver: h\nport: 1\npassword: pw\nsni: h\nskip-cert-verify: true\n"},
      // Brackets of an IPv6 address stay; a "+" port is read as its number.
      {"hy2://pw@[2001:db8::1]:+80#",
       "name: ''\ntype: hysteria2\nserver: '[2001:db8::1]'\nport: 80\npassword: pw\nsni: '[2001:db8::1]'\n"
       "skip-cert-verify: false\n"},
      {"vless://U@h:65535#top",
       "name: top\ntype: vless\nserver: h\nport: 65535\nuuid: U\nudp: true\nnetwork: tcp\n"},
      // Userinfo stays as written; text that looks like another type stays text.
      {"hy2://true@h:1#123",
       "name: '123'\ntype: hysteria2\nserver: h\nport: 1\npassword: 'true'\nsni: h\nskip-cert-verify: "
       "false\n"},
      {"hy2://a%40b@x@h:1#a?b&c=d%zz%E4",
       "name: a?b&c=d%zz\xEF\xBF\xBD\ntype: hysteria2\nserver: x@h\nport: 1\npassword: a%40b\nsni: x@h\n"
       "skip-cert-verify: false\n"},
  };
  for (auto& c : cases) EXPECT_EQ(proxies_of(c.link), std::vector<std::string>{c.proxy}) << c.link;

  // A port is digits after an optional plus sign and must be from 1 to 65535. 18446744073709551616
  // is 2 to the power of 64 and has to be refused, not wrapped to 0. Schemes are matched in lower
  // case only, and ss and trojan links are not taken.
  const char* skipped[] = {"vless://h:443#no-at",
                           "vless://U@h#no-port",
                           "vless://U@h:80a",
                           "vless://U@h:",
                           "vless://U@h:+",
                           "vless://U@h:-1",
                           "vless://U@h:18446744073709551616",
                           "vless://U@h:0#zero",
                           "vless://U@h:65536#above",
                           "hy2://p@h:99999#far",
                           "hy2://p@h:+0#plus-zero",
                           "VLESS://U@h:1",
                           "ss://YWVz@h:1#ss",
                           "trojan://p@h:1#t",
                           "vless:/U@h:1"};
  for (const char* s : skipped) {
    // The good link after the bad one shows that a bad link is skipped alone and does not fail the
    // whole text.
    std::string text = std::string(s) + "\nhy2://p@h:1#keep\n";
    auto got = proxies_of(text);
    ASSERT_EQ(got.size(), 1u) << s;
    EXPECT_NE(got[0].find("name: keep"), std::string::npos) << s;
  }
}

TEST(ShareLinks, WholeConfigurationWithGroupsAndRule) {
  // Blank lines, leading blanks, CR LF ends and # comments are passed over. The two links share a
  // name, so the second becomes "香港 01 2", and both groups must list it under that name.
  auto out = parse_subscription_content(
      "  \r\nvless://U@a.example:443#香港 01\r\n\r\n# comment\nhy2://p@b.example:8443#香港 01\n", kProbe);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(
      *out,
      "proxies:\n"
      "- name: 香港 01\n  type: vless\n  server: a.example\n  port: 443\n  uuid: U\n  udp: true\n"
      "  network: tcp\n"
      "- name: 香港 01 2\n  type: hysteria2\n  server: b.example\n  port: 8443\n  password: p\n"
      "  sni: b.example\n  skip-cert-verify: false\n"
      "proxy-groups:\n"
      "- name: 节点选择\n  type: select\n  proxies:\n  - 自动选择\n  - DIRECT\n  - 香港 01\n  - 香港 01 2\n"
      "- name: 自动选择\n  type: url-test\n  url: http://probe.test/generate_204\n  interval: 300\n"
      "  proxies:\n  - 香港 01\n  - 香港 01 2\n"
      "rules:\n"
      "- MATCH,节点选择\n");
  // The counter sees the two proxies and both generated groups, though the groups also name each
  // other and DIRECT.
  auto counts = count_nodes_and_groups(*parse_yaml(*out));
  EXPECT_EQ(counts.nodes, 2u);
  EXPECT_EQ(counts.groups, 2u);
}

TEST(ShareLinks, Base64BodiesGiveTheSameResult) {
  std::string links =
      "vless://U@h:443?type=ws&security=tls&path=%2Fw&host=cdn#%E8%8A%82\n"
      "hy2://pw@[::1]:8443?insecure=1#\xE9\xA6\x99\xE6\xB8\xAF~~>>\n";
  auto plain = parse_subscription_content(links, kProbe);
  ASSERT_TRUE(plain.has_value());
  // Standard alphabet with padding, then the URL-safe one without, each in one line and wrapped at
  // 76, and last an unpadded body wrapped at 60 with blanks around it.
  const std::string bodies[] = {base64(links, false, true, 0), base64(links, false, true, 76),
                                base64(links, true, false, 0), base64(links, true, false, 76),
                                "\n  " + base64(links, false, false, 60) + "  \n"};
  // The two alphabets differ in two characters only. Unless the encoded text contains one of them,
  // the URL-safe bodies would be the same as the standard ones and prove nothing.
  ASSERT_NE(bodies[0].find_first_of("+/"), std::string::npos);
  ASSERT_NE(bodies[2].find_first_of("-_"), std::string::npos);
  for (auto& b : bodies) {
    auto got = parse_subscription_content(b, kProbe);
    ASSERT_TRUE(got.has_value()) << b;
    EXPECT_EQ(*got, *plain) << b;
  }
}

// Two links of one name, or one named like a built-in or a group, would make the core refuse the file.
TEST(ShareLinks, NamesTheCoreWouldRefuseAreMadeUnique) {
  auto names = [](std::string_view text) {
    std::vector<std::string> out;
    auto yaml = parse_subscription_content(text, kProbe);
    if (!yaml) return std::vector<std::string>{"error: " + yaml.error()};
    auto doc = parse_yaml(*yaml);
    for (auto& p : *doc->get("proxies")->as_sequence()) out.push_back(*p.get("name")->as_text());
    // The groups list the names as the proxies now carry them.
    auto& groups = *doc->get("proxy-groups")->as_sequence();
    // groups[1] is 自动选择, which lists the proxies alone; the first group also holds 自动选择 and DIRECT
    // and could not be compared directly.
    std::vector<std::string> members;
    for (auto& m : *groups[1].get("proxies")->as_sequence()) members.push_back(*m.as_text());
    EXPECT_EQ(members, out) << text;
    return out;
  };
  using V = std::vector<std::string>;
  // The first holder keeps a name and later ones take the lowest free number from 2. In the next
  // two cases a link is itself called "A 2", so the repeated A has to skip to "A 3".
  EXPECT_EQ(names("hy2://p@h:1#A\nhy2://p@h:2#A\nhy2://p@h:3#A\n"), (V{"A", "A 2", "A 3"}));
  EXPECT_EQ(names("hy2://p@h:1#A\nhy2://p@h:2#A 2\nhy2://p@h:3#A\n"), (V{"A", "A 2", "A 3"}));
  EXPECT_EQ(names("hy2://p@h:1#A 2\nhy2://p@h:2#A\nhy2://p@h:3#A\n"), (V{"A 2", "A", "A 3"}));
  // The core's built-in names and the two group names count as taken from the start, so even their
  // first use gets a number. The comparison is by exact case, so "direct" stays.
  EXPECT_EQ(names("hy2://p@h:1#DIRECT\nhy2://p@h:2#REJECT\nhy2://p@h:3#REJECT-DROP\nhy2://p@h:4#PASS\n"
                  "hy2://p@h:5#COMPATIBLE\nhy2://p@h:6#GLOBAL\nhy2://p@h:7#节点选择\nhy2://p@h:8#自动选择\n"
                  "hy2://p@h:9#direct\n"),
            (V{"DIRECT 2", "REJECT 2", "REJECT-DROP 2", "PASS 2", "COMPATIBLE 2", "GLOBAL 2", "节点选择 2",
               "自动选择 2", "direct"}));
  // The default name takes part in the numbering too, across both schemes.
  EXPECT_EQ(names("hy2://p@h:1\nvless://U@h:2\n"), (V{"未命名", "未命名 2"}));
}

// A list saved by a Windows editor begins with a byte-order mark, plain or before Base64.
TEST(ShareLinks, ALeadingByteOrderMarkIsDropped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string links = "vless://U@h:443#first\nhy2://p@h:1#second\n";
  auto plain = proxies_of(links);
  // Guards the comparisons below: two failures would both yield one equal error entry and seem to
  // match.
  ASSERT_EQ(plain.size(), 2u);
  // The mark may stand before the links, before blank lines, before a Base64 body or inside it,
  // where it appears only after decoding.
  for (const std::string& text : {bom + links, bom + "\r\n " + links, bom + base64(links, false, true, 76),
                                  base64(bom + links, false, true, 0)})
    EXPECT_EQ(proxies_of(text), plain) << text;
}

// Found by the fuzzer: a raw link holding bytes that are not UTF-8 (here an F6 lead) was written
// as an escape the YAML reader refuses, so the generated configuration could not be read back.
TEST(ShareLinks, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto r = proxies_of("vless://a\xF6\x8C\x8C\xBDb@h:1#n\xFF\n");
  ASSERT_EQ(r.size(), 1u);
  // Checked in both the user part, which is kept as written, and the name, which is decoded. Only
  // the first replacement character is looked for, so the number of them for a longer run of bad
  // bytes is left open.
  EXPECT_NE(r[0].find("uuid: a\xEF\xBF\xBD"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("name: n\xEF\xBF\xBD"), std::string::npos) << r[0];
}

TEST(ShareLinks, NothingUsableFails) {
  // Unsupported schemes alone, text that is neither Base64 nor a link, nothing, blanks, Base64
  // around an unsupported link, and plain words all end in the same error.
  const std::string texts[] = {"ss://YWVz@h:1#a\ntrojan://p@h:2#b\n",  "=vless://U@h:1", "", "   \n\t",
                               base64("ss://x@h:1\n", false, true, 0), "hello world"};
  for (auto& t : texts) {
    auto r = parse_subscription_content(t, kProbe);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), kNoContent);
  }
  // Base64 that decodes to bytes that are not UTF-8 is read as the text itself.
  auto r = parse_subscription_content("/w==", kProbe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNoContent);
}

TEST(StripListenerKeys, DropsListenerKeysWithTheirIndentedBlocks) {
  // A key is matched only at the start of a line and in exact case, with blanks allowed before the
  // colon or no colon at all. The indented lines below it go too, and a line of blanks counts as
  // indented, while a completely empty line is kept. dns is not a listener key and stays with its
  // block. A carriage return is removed from kept lines, and a last line without a line feed gets
  // one.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"keys, block, comment", "port: 1\ntun:\n  enable: true\n  stack: system\n# c\nproxies:\n",
       "# c\nproxies:\n"},
      {"indented and blank-looking lines under a key", "mode: rule\n  x: 1\n   \nrules: []\n", "rules: []\n"},
      {"other case or indentation is kept; blanks before the colon and a bare key are not",
       "Port: 1\n mode: x\nallow-lan : true\nlog-level\n", "Port: 1\n mode: x\n"},
      {"all fourteen",
       "mixed-port: 1\nport: 1\nsocks-port: 1\nredir-port: 1\ntproxy-port: 1\nallow-lan: true\nbind-address: "
       "'*'\n"
       "ipv6: true\nexternal-controller: 0.0.0.0:9090\nexternal-ui: ui\nsecret: s\ntun: {}\nmode: global\n"
       "log-level: debug\ndns:\n  enable: true\n",
       "dns:\n  enable: true\n"},
      {"carriage returns go, a last line gets its line feed", "a: 1\r\nsecret: x\r\nb: 2", "a: 1\nb: 2\n"},
      {"a byte-order mark is dropped and the first key seen", "\xEF\xBB\xBFmixed-port: 1\nport: 2\na: 1\n", "a: 1\n"},
      {"only a leading byte-order mark", "a: 1\n\xEF\xBB\xBFport: 2\n", "a: 1\n\xEF\xBB\xBFport: 2\n"},
      {"empty", "", ""},
      // A blank line or a comment inside a removed block keeps the rest of the block removed, so it
      // never attaches to the key above.
      {"blank line inside a removed block",
       "dns:\n  enable: true\ntun:\n  enable: true\n\n  stack: system\nproxies: []\n",
       "dns:\n  enable: true\n\nproxies: []\n"},
      {"comment inside a removed block", "tun:\n  enable: true\n# gvisor\n  stack: gvisor\nrules: []\n",
       "# gvisor\nrules: []\n"},
      {"blank line outside a block is kept", "a: 1\n\nb: 2\n", "a: 1\n\nb: 2\n"},
  };
  for (auto& c : cases) EXPECT_EQ(strip_listener_keys(c.in), c.out) << c.name;
}

TEST(CountNodesAndGroups, CountsUsableProxiesAndGroups) {
  // A proxy is left out when its type is exactly direct, reject or compatible, with a YAML tag
  // ignored; DIRECT counts. An entry with no type, a numeric type or no mapping at all counts as
  // well, so the second row gives 3 from five entries. Groups are counted without looking inside.
  // If a value is not a sequence, or the document is not a mapping, the count is 0.
  struct Case {
    const char* yaml;
    uint64_t nodes, groups;
  } cases[] = {
      {"proxies: [{type: vless}, {type: direct}, {type: DIRECT}, {name: no-type}]", 3, 0},
      {"proxies: [{type: reject}, {type: compatible}, {type: 1}, x, [1]]\nproxy-groups: [{}, {}, {}]", 3, 3},
      {"proxies: {a: 1}\nproxy-groups: x", 0, 0},
      {"proxies: [{type: !t direct}]", 0, 0},
      {"- proxies: [{type: vless}]", 0, 0},
      {"", 0, 0},
  };
  for (auto& c : cases) {
    auto v = parse_yaml(c.yaml);
    // Empty text has to parse as well; it then counts as nothing.
    ASSERT_TRUE(v.has_value()) << c.yaml;
    auto n = count_nodes_and_groups(*v);
    EXPECT_EQ(n.nodes, c.nodes) << c.yaml;
    EXPECT_EQ(n.groups, c.groups) << c.yaml;
  }
}

TEST(PercentDecode, HexPairsOnlyAndLossyUtf8) {
  // A % without two hex digits after it stays as text and decoding goes on with the next
  // character, so "%%41" gives "%A". A plus sign is not a blank here. Decoded bytes that are not
  // UTF-8 become the replacement character, as with the lone E4.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a%2", "a%2"},      {"%zz", "%zz"},   {"a+b", "a+b"},   {"%E4", "\xEF\xBF\xBD"},
               {"%e8%8a%82", "节"}, {"%2F%2f", "//"}, {"100%", "100%"}, {"%%41", "%A"}};
  for (auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;

  // The first match wins and the value runs from the first = to the next &, so b=x=y gives "x=y".
  // Values are decoded but keys are compared as written, so %61 does not match a. A name without =
  // counts as absent, which differs from an empty value; the links above rely on that for sni and
  // type.
  EXPECT_EQ(query_param("a=1&b=x=y&a=2", "a"), "1");
  EXPECT_EQ(query_param("a=1&b=x=y", "b"), "x=y");
  EXPECT_EQ(query_param("flag&a=%41", "a"), "A");
  EXPECT_EQ(query_param("a=", "a"), "");
  EXPECT_EQ(query_param("flag", "flag"), std::nullopt);
  EXPECT_EQ(query_param("A=1", "a"), std::nullopt);
  EXPECT_EQ(query_param("%61=1", "a"), std::nullopt);
  EXPECT_EQ(query_param("", "a"), std::nullopt);
}

}  // namespace
}  // namespace qv::subs
