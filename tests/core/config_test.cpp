// build_core_config over a table of subscription, settings and landing states: the written file is
// compared as a tree (key order and scalar types), plus the log lines and the rule count.
#include <gtest/gtest.h>

#include <optional>

#include "common/test_env.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/controller.h"
#include "core_fixture.h"
#include "rig.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::core {
namespace {

// Tells an active subscription whose file is absent from having no subscription (nullopt) and from
// an empty file (""), which the optional alone could not do.
constexpr const char* kMissing = "<missing>";

// Rows name their members, and C++ requires that in declaration order, so moving a member breaks
// rows that use it. A new member with a default leaves the existing rows as they are.
struct Case {
  const char* name;
  std::optional<std::string> sub = std::nullopt;  // none: no subscription; kMissing: active, file absent
  std::string settings = "{}";
  std::optional<subs::LandingStore> landing = std::nullopt;
  std::vector<std::pair<std::string, uint16_t>> listeners = {};
  std::string expect;  // YAML with SECRET for the controller secret, or "error:" and the text's start
  std::vector<std::string> logs = {};
  uint64_t rules = 0;
  bool core_accepts = false;  // the stand-in core's "-t" passes the file
};

// The item's id is always l1, whatever the caller set. Passing another current, such as "gone",
// gives a store that is switched on but selects nothing.
subs::LandingStore landing_on(subs::LandingItem item, std::string current = "l1") {
  item.id = "l1";
  return subs::LandingStore{true, std::move(current), {std::move(item)}};
}

// Takes the strings raw. Padding, odd case and ports such as "abc" reach build_core_config as
// typed, because cleaning them is part of what the table checks.
subs::LandingItem item(std::string name, std::string server, std::string port, std::string user,
                       std::string password, std::string protocol, bool udp) {
  subs::LandingItem i;
  i.name = std::move(name);
  i.server = std::move(server);
  i.port = std::move(port);
  i.username = std::move(user);
  i.password = std::move(password);
  i.protocol = std::move(protocol);
  i.udp = udp;
  return i;
}

const char* kTail = R"(mixed-port: 17890
allow-lan: false
ipv6: false
external-controller: 127.0.0.1:19090
secret: SECRET
mode: rule
log-level: warning
)";

// In the table this is false for each row with a landing store, even where current names no item,
// and true for the other rows that use it.
std::string tail(bool store_selected) {
  return std::string(kTail) + "profile:\n  store-selected: " + (store_selected ? "true" : "false") +
         "\n  store-fake-ip: true\n";
}

// Call it only once the TestEnv exists, since landing_store_path() must lead into that test's own
// folder.
void write_world(const qv::test::TestEnv& env, const Case& c) {
  env.write("settings.json", c.settings);
  if (c.sub) test::use_subscription(env, *c.sub == kMissing ? std::nullopt : c.sub);
  if (c.landing) subs::save_landing_store(subs::landing_store_path(), *c.landing);
  std::lock_guard lk(BW_TEST_LISTENERS.mu);
  // This list is shared by the whole process. It is assigned even when a row has no listeners,
  // which clears what an earlier row left behind.
  BW_TEST_LISTENERS.value = c.listeners;
}

std::string replace_secret(std::string text) {
  // The secret is filled in at run time because the table can't know it. Each search starts at the
  // beginning again, so the loop ends only because the secret itself does not contain the word.
  for (size_t at; (at = text.find("SECRET")) != std::string::npos;) text.replace(at, 6, controller_secret());
  return text;
}

// The static inside the function is built at the first call, so the test registration below can
// ask for its size without depending on the order in which globals are set up.
const std::vector<Case>& cases() {
  // The first chained row in detail: a blank name falls back to the server, " HTTP " becomes http,
  // udp turns false for http, and the password stays text in spite of its digits. MATCH names P,
  // which becomes the relay; rules that led to P now lead to the landing, while GEIOP's DIRECT
  // stays. In the next row a blank user name drops the password too, socks4 becomes socks5 and the
  // port "abc" is left out.
  static const std::vector<Case> all = {
      {.name = "no subscription",
       .expect = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n" + tail(true),
       .rules = 1, .core_accepts = true},
      {.name = "active subscription without its file",
       .sub = kMissing,
       .expect = tail(true) + "rules:\n  - MATCH,DIRECT\n",
       .rules = 1},
      {.name = "empty subscription file", .sub = "", .expect = "error:配置根节点不是映射"},
      {.name = "invalid subscription", .sub = "proxies: [\n", .expect = "error:订阅配置解析失败："},
      {.name = "settings, own profile, foreign surfaces and old chaining",
       .sub = R"(profile:
  store-selected: false
proxies:
  - {name: A, dialer-proxy: B, type: socks5, server: 1.1.1.1, port: 1080, udp: true}
  - {name: B, type: http, server: 2.2.2.2, port: 8080}
listeners:
  - {name: x, type: mixed, port: 1}
external-controller-tls: 0.0.0.0:9443
proxy-groups:
  - {name: P, type: select, proxies: [A, B]}
rules:
  - MATCH,P
dns:
  enable: true
external-controller: 0.0.0.0:9090
secret: theirs
mode: direct
)",
       .settings = R"({"mode": "global", "allow_lan": true})",
       // Removing a key moves the mapping's last key into its slot.
       .expect = R"(profile:
  store-selected: true
  store-fake-ip: true
proxies:
  - {name: A, udp: true, type: socks5, server: 1.1.1.1, port: 1080}
  - {name: B, type: http, server: 2.2.2.2, port: 8080}
rules:
  - MATCH,P
dns:
  enable: true
proxy-groups:
  - {name: P, type: select, proxies: [A, B]}
mixed-port: 17890
allow-lan: true
ipv6: false
external-controller: 127.0.0.1:19090
secret: SECRET
mode: global
log-level: warning
bind-address: "*"
)",
       .rules = 1, .core_accepts = true},
      {.name = "landing chained behind the relay group",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
  - {name: global, type: select, proxies: [P]}
rules:
  - DOMAIN-SUFFIX,example.com,P
  - GEOIP,CN,DIRECT
  - MATCH,P
)",
       .landing = landing_on(item("  ", "1.2.3.4", "1080", "u", "123456", " HTTP ", true)),
       .expect = R"(proxies:
  - {name: "落地·1.2.3.4", type: http, server: 1.2.3.4, port: 1080, username: u, password: "123456", udp: false, dialer-proxy: P}
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
  - {name: global, type: select, proxies: [P]}
rules:
  - DOMAIN-SUFFIX,example.com,落地·1.2.3.4
  - GEOIP,CN,DIRECT
  - MATCH,落地·1.2.3.4
)" + tail(false),
       .logs = {"[config] 落地已接入链路：落地·1.2.3.4 经中转「P」，2 条规则出口已改指向落地（1 个节点仍可自由切换）"},
       .rules = 3, .core_accepts = true},
      {.name = "relay only from an upper-case MATCH, extra fields kept",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
  - {name: Q, type: select, proxies: [N1]}
rules:
  - MATCH,Q,extra
  - match,P
)",
       .landing = landing_on(item("Home", "h.example", "abc", "  ", "pw", "socks4", true)),
       .expect = R"(proxies:
  - {name: 落地·Home, type: socks5, server: h.example, udp: true, dialer-proxy: Q}
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
  - {name: Q, type: select, proxies: [N1]}
rules:
  - MATCH,落地·Home,extra
  - match,落地·Home
)" + tail(false),
       .logs = {"经中转「Q」，2 条规则"},
       .rules = 2},
      {.name = "landing without a proxies sequence or a relay",
       .sub = R"(proxy-groups:
  - {name: P, type: select, proxies: [DIRECT]}
rules:
  - DOMAIN,a.com,P
)",
       .landing = landing_on(item("X", "5.6.7.8", "+1080", "", "", "socks5", false)),
       .expect = R"(proxy-groups:
  - {name: P, type: select, proxies: [DIRECT]}
rules:
  - DOMAIN,a.com,落地·X
)" + tail(false),
       .logs = {"[落地] 找不到中转组，落地将直连（速度可能很差）",
                "[config] 落地已接入链路：落地·X 经中转「直连」，1 条规则出口已改指向落地（1 个节点仍可自由切换）"},
       .rules = 1},
      {.name = "landing with no rules: the default rule names the first group",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: Auto, type: select, proxies: [N1]}
)",
       .landing = landing_on(item("X", "5.6.7.8", "1080", "", "", "socks5", false)),
       .expect = R"(proxies:
  - {name: 落地·X, type: socks5, server: 5.6.7.8, port: 1080, udp: false}
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: Auto, type: select, proxies: [N1]}
)" + tail(false) + "rules:\n  - MATCH,Auto\n",
       .rules = 1, .core_accepts = true},
      {.name = "landing name with a comma and line breaks stays one rule field",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
rules:
  - MATCH,P
)",
       .landing = landing_on(item("A,no-resolve\r\nB\u2028 ", "5.6.7.8", "1080", "", "", "socks5", false)),
       .expect = R"(proxies:
  - {name: "落地·A，no-resolve B", type: socks5, server: 5.6.7.8, port: 1080, udp: false, dialer-proxy: P}
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: P, type: select, proxies: [N1]}
rules:
  - "MATCH,落地·A，no-resolve B"
)" + tail(false),
       .rules = 1, .core_accepts = true},
      {.name = "landing on but current names no item",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080, dialer-proxy: N2}
  - {name: N2, type: socks5, server: 10.0.0.2, port: 1080}
rules:
  - MATCH,DIRECT
)",
       .landing = landing_on(item("X", "5.6.7.8", "1080", "", "", "socks5", false), "gone"),
       .expect = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
  - {name: N2, type: socks5, server: 10.0.0.2, port: 1080}
rules:
  - MATCH,DIRECT
)" + tail(false),
       .rules = 1, .core_accepts = true},
      {.name = "group members that name nothing",
       .sub = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: G, type: select, proxies: [Ghost, N1]}
  - {name: H, type: select, proxies: [X, 5, Y]}
  - {name: E, type: select, proxies: []}
  - {type: select, proxies: [Z, N1, REJECT-DROP]}
  - {name: U, type: url-test, use: [prov]}
rules:
  - MATCH,G
)",
       .expect = R"(proxies:
  - {name: N1, type: socks5, server: 10.0.0.1, port: 1080}
proxy-groups:
  - {name: G, type: select, proxies: [N1]}
  - {name: H, type: select, proxies: [DIRECT]}
  - {name: E, type: select, proxies: [DIRECT]}
  - {type: select, proxies: [N1, REJECT-DROP]}
  - {name: U, type: url-test, use: [prov]}
rules:
  - MATCH,G
)" + tail(true),
       .logs = {"[config] ⚠ 过滤失效的组内引用：G组删1项、H组删3项、?组删1项（订阅里节点名对不上，不过滤内核会起不来）"},
       .rules = 1},
      {.name = "bandwidth listeners",
       .listeners = {{"A", 20001}, {"B", 20002}},
       .expect = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n" + tail(true) + R"(listeners:
  - {name: bw-0, type: mixed, port: 20001, listen: 127.0.0.1, proxy: A}
  - {name: bw-1, type: mixed, port: 20002, listen: 127.0.0.1, proxy: B}
)",
       .rules = 1},
  };
  // In the row about dead group members, H loses X, 5 and Y and gets DIRECT, as an emptied group
  // would be refused by the core. E was empty from the start, so it gets DIRECT too but is not in
  // the log. U has no proxies key and is left alone.
  return all;
}

class BuildCoreConfig : public testing::TestWithParam<size_t> {};

TEST_P(BuildCoreConfig, WritesTheExpectedTree) {
  const Case& c = cases()[GetParam()];
  qv::test::TestEnv env;
  write_world(env, c);
  // No row expects 99, so a build that forgets to set the count fails.
  RULE_COUNT = 99;
  auto built = build_core_config();
  if (c.expect.starts_with("error:")) {
    ASSERT_FALSE(built) << c.name;
    // substr(6) skips "error:". Only the start is compared, which leaves the parser's own detail
    // after it open.
    EXPECT_TRUE(built.error().starts_with(c.expect.substr(6))) << built.error();
    // A failed build must leave no config.yaml text behind for a core to be started with.
    EXPECT_EQ(env.read("config.yaml"), "");
    return;
  }
  ASSERT_TRUE(built) << c.name << ": " << built.error();
  EXPECT_EQ(*built, env.data() / "config.yaml");
  std::string text = env.read("config.yaml");
  auto got = parse_yaml(text);
  ASSERT_TRUE(got) << got.error();
  auto want = parse_yaml(replace_secret(c.expect));
  ASSERT_TRUE(want) << want.error();
  // EXPECT_TRUE on the comparison lets the message show both sides as YAML.
  EXPECT_TRUE(*got == *want) << c.name << "\n--- written:\n" << text << "--- expected:\n" << emit_yaml(*want).value_or("");
  EXPECT_EQ(RULE_COUNT.load(), c.rules) << c.name;
  // A row without the flag is just not tried; it does not claim that the core would refuse the
  // file.
  if (c.core_accepts) {
    auto checked = rig::minicore_test_config(text);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->exit_code, 0) << c.name << "\n" << checked->err << text;
  }
  std::string log = env.read("app.log");
  // Rows may give only a piece of a line, such as the relay and the rule count.
  for (const auto& line : c.logs) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << "\n" << log;
  // The secret belongs in config.yaml but must not reach the log, whatever the row.
  EXPECT_EQ(log.find(controller_secret()), std::string::npos);
}

// gtest takes only letters, digits and underscores in these names, and each must be unique. Two
// rows that differ only in punctuation, like "a-b" and "a b", would both become a_b and clash. The
// cast is needed because isalnum is undefined for negative values, which the bytes of non-ASCII
// text can have.
INSTANTIATE_TEST_SUITE_P(Table, BuildCoreConfig, testing::Range<size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<size_t>& i) {
                           std::string n = cases()[i.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Building is more than reading here: it also saves the switched-off setting to settings.json, so
// the next build starts with tun false.
TEST(BuildCoreConfig, TunWithoutTheDriverIsSwitchedOff) {
  qv::test::TestEnv env;
  env.write("settings.json", R"({"tun": true})");
  ASSERT_TRUE(build_core_config());
  auto root = parse_yaml(env.read("config.yaml"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get("tun"), nullptr);
  EXPECT_NE(env.read("app.log").find("[config] 未找到 wintun.dll，本次跳过 TUN 并关闭开关（其余功能正常）"), std::string::npos);
  EXPECT_EQ(json::parse(env.read("settings.json"))["tun"], false);
}

// An importer's tree stands for the stored text only when it is the active subscription's.
TEST(BuildCoreConfig, TakesAGivenTreeOnlyForTheActiveSubscriptionsFileAsItWasWritten) {
  qv::test::TestEnv env;
  test::use_subscription(env, std::string("proxies:\n  - {name: stored, type: http, server: 1.1.1.1, port: 80}\n"));
  // Taken right after the file is written; the rows below are equal to it, one second older, or
  // unset.
  auto written_at = subs::sub_yaml_stamp("s1");
  struct Row {
    const char* what;
    const char* id;
    std::filesystem::file_time_type stamp;
    const char* want;
  };
  // Both the id and the stamp have to match before the given tree is used. The two sources name
  // their only proxy differently, so the name in the written file tells which one was taken.
  for (const Row& r : {
           Row{"another subscription's tree", "s2", written_at, "stored"},
           Row{"the active one's, its file as written", "s1", written_at, "given"},
           // A later update wrote the file again: its text wins over this older tree.
           Row{"the active one's, its file written since", "s1", written_at - std::chrono::seconds(1), "stored"},
           Row{"the active one's, no stamp", "s1", {}, "stored"},
       }) {
    SourceTree tree{r.id, *parse_yaml("proxies:\n  - {name: given, type: http, server: 2.2.2.2, port: 80}\n"), 60,
                    r.stamp};
    std::string written;
    ASSERT_TRUE(build_core_config(&written, &tree)) << r.what;
    auto root = parse_yaml(env.read("config.yaml"));
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->get("proxies")->as_sequence()->front().get("name")->as_text(), r.want) << r.what;
    // The text handed back through the first argument must be the very bytes of the file, so a
    // caller may use it in place of reading the file again.
    EXPECT_EQ(written, env.read("config.yaml")) << r.what;
  }
}

TEST(DegradedConfig, KeepsPortControllerAndSecretOfTheOldFile) {
  struct Row {
    std::string old;
    std::string expect_head;  // the keys that vary
  };
  const std::string rest = R"(allow-lan: false
mode: rule
log-level: warning
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 223.5.5.5
    - 119.29.29.29
)";
  const std::string head = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
  // Each key falls back by itself to its default. A port of -1 or abc becomes 17890, an empty
  // controller address becomes the local one, and a missing secret becomes the program's own. Text
  // that is not YAML still gives a usable config, with all three at their defaults.
  for (const Row& r : {
           Row{"mixed-port: 7890\nexternal-controller: 0.0.0.0:9090\nsecret: old\n",
               "mixed-port: 7890\nexternal-controller: 0.0.0.0:9090\nsecret: old\n"},
           Row{"mixed-port: -1\nexternal-controller: ''\n",
               "mixed-port: 17890\nexternal-controller: 127.0.0.1:19090\nsecret: SECRET\n"},
           Row{"mixed-port: abc\n", "mixed-port: 17890\nexternal-controller: 127.0.0.1:19090\nsecret: SECRET\n"},
           Row{"{ not yaml", "mixed-port: 17890\nexternal-controller: 127.0.0.1:19090\nsecret: SECRET\n"},
       }) {
    DegradedConfig dc = degraded_config(r.old);
    auto got = parse_yaml(dc.text);
    ASSERT_TRUE(got) << dc.text;
    // The expected document is pieced together from the fixed head, the row's three keys and the
    // fixed rest, so nothing else of the old file may come through.
    auto want = parse_yaml(replace_secret(head + r.expect_head + rest));
    ASSERT_TRUE(want);
    EXPECT_TRUE(*got == *want) << r.old << "\n" << dc.text;
  }
}

}  // namespace
}  // namespace qv::core
