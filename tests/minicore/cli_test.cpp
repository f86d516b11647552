// The command lines: "-t" verdicts and messages, and how a start fails.
#include <gtest/gtest.h>

#include <thread>

#include "common/test_env.h"
#include "rig.h"

namespace qv::rig {
namespace {

// The failure cases patch this text by searching for literal fragments, so its spacing and the
// order of its entries matter. Their messages count from zero: DST-PORT is rules[4], MATCH is
// rules[5] and "Prov" is group[2]. It also holds things that must be tolerated: an unknown key, a
// port given as text, a capitalised mode and a group fed by a provider alone.
const char* kGood = R"({
  "mixed-port": 7890, "external-controller": "127.0.0.1:9090", "mode": "Rule", "log-level": "warning",
  "unknown-key": {"anything": [1, 2]}, "dns": {"enable": true, "nameserver": ["223.5.5.5"]},
  "tun": {"enable": false, "stack": "system"}, "profile": {"store-selected": true, "store-fake-ip": true},
  "proxies": [
    {"name": "S", "type": "socks5", "server": "127.0.0.1", "port": 1080, "username": "u", "password": "123456"},
    {"name": "H", "type": "http", "server": "127.0.0.1", "port": "8080", "dialer-proxy": "G"},
    {"name": "V", "type": "vmess", "server": "example.com", "port": 443, "uuid": "x"}],
  "proxy-groups": [
    {"name": "G", "type": "select", "proxies": ["S", "DIRECT"]},
    {"name": "Auto", "type": "url-test", "proxies": ["S", "V"], "url": "http://x/generate_204", "interval": 300},
    {"name": "Prov", "type": "select", "use": ["provider"]},
    {"name": "All", "type": "select", "include-all": true}],
  "rules": ["DOMAIN-SUFFIX,example.com,G", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "GEOIP,CN,DIRECT",
            "RULE-SET,ads,REJECT", "DST-PORT,22,REJECT-DROP", "MATCH,GLOBAL"],
  "listeners": [{"name": "bw-0", "type": "mixed", "port": 20001, "listen": "127.0.0.1", "proxy": "S"}]})";

// A valid configuration with one piece replaced.
std::string with(const std::string& from, const std::string& to) {
  std::string s = kGood;
  // Only the first match is replaced, so a fragment must occur first at the place that is meant.
  // When it is absent the expectation names it and replace() then throws std::out_of_range, which
  // keeps a case from running unpatched.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(MinicoreCli, TestModeAcceptsAFullConfiguration) {
  test::TestEnv env;
  auto r = minicore_test_config(kGood);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("test is successful"), std::string::npos) << r->out;
}

TEST(MinicoreCli, TestModeReadsYamlWithAnchorsAndQuotedTexts) {
  test::TestEnv env;
  // The merge key "<<" brings type, server and port from the anchor, once inside a flow mapping
  // and once in block style. The quoted password has to remain text although it looks like a
  // number.
  const char* yaml =
      "mixed-port: 7890\n"
      "base: &base {type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxies:\n"
      "  - {<<: *base, name: \"节点 A/1\", username: u, password: \"123456\"}\n"
      "  - <<: *base\n"
      "    name: B\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [\"节点 A/1\", B]}\n"
      "rules:\n"
      "  - MATCH,G\n";
  auto r = minicore_test_config(yaml);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // The entry lacks only its port, and the message counts it from zero.
  auto bad = minicore_test_config("proxies:\n  - {name: A, type: socks5, server: x}\n");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->err.find("proxy 0: missing port"), std::string::npos) << bad->err;
}

TEST(MinicoreCli, TestModeNamesWhatIsWrong) {
  test::TestEnv env;
  struct Case {
    std::string text;
    std::string says;
  };
  // Each case breaks one thing and names a fragment of the message expected for it. In the loop
  // case G gets H as a member while H dials through G, so G leads back to itself. In the "Prov"
  // case the provider is swapped for an empty member list, which leaves the group without any
  // source of members.
  const Case cases[] = {
      {with(R"("type": "vmess")", R"("type": "vmessx")"), "unsupport proxy type: vmessx"},
      {with(R"("name": "H")", R"("name": "S")"), "proxy S is the duplicate name"},
      {with(R"(["S", "DIRECT"])", R"(["S", "Nowhere"])"), "proxy group[0]: 'Nowhere' not found"},
      {with("MATCH,GLOBAL", "MATCH,Nope"), "rules[5] [MATCH,Nope] error: proxy [Nope] not found"},
      {with("DST-PORT,22,REJECT-DROP", "DST-PORT,22"), "rules[4] [DST-PORT,22] error"},
      {with("GEOIP,CN,DIRECT", "BOGUS,CN,DIRECT"), "unsupported rule type BOGUS"},
      {with(R"(["S", "DIRECT"])", R"(["H", "DIRECT"])"), "loop is detected"},
      {with(R"("dialer-proxy": "G")", R"("dialer-proxy": "Gone")"), "dialer-proxy 'Gone' not found"},
      {with(R"("use": ["provider"])", R"("proxies": [])"), "proxy group[2]"},
      {with(R"("proxy": "S"})", R"("proxy": "Nope"})"), "listener bw-0: proxy [Nope] not found"},
      {with(R"("mode": "Rule")", R"("mode": "sideways")"), "mode: sideways is invalid"},
      {with(R"("port": 1080)", R"("port": 70000)"), "invalid port"},
      {"[1, 2, 3]", "root must be a mapping"},
      {"proxies: [", "error"},
  };
  for (auto& c : cases) {
    auto r = minicore_test_config(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 1) << c.says;
    EXPECT_NE(r->err.find(c.says), std::string::npos) << r->err;
    // The program keeps the lines holding these words as its diagnosis.
    EXPECT_NE(r->err.find("level=error"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("test failed"), std::string::npos) << r->err;
  }
}

TEST(MinicoreCli, MissingFileFailsTheTest) {
  test::TestEnv env;
  // The folder given with -d exists, so the missing file is the one thing wrong here.
  auto r = os::run_captured(Minicore::exe(), {"-t", "-f", (env.root() / "none.yaml").string(), "-d", env.root().string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("no such file"), std::string::npos) << r->err;
}

// Waits for a started core to end; none when it is still running after the limit.
std::optional<int> exit_within(Peer& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // An engaged optional means ended, even with code 0, so callers that need a failure check the
    // code separately.
    if (auto c = p.exited()) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(MinicoreCli, StartFailsOnBadConfigurationOrBusyPort) {
  test::TestEnv env;
  Minicore::Options no_wait;
  // Without waiting, start() hands back the process even though the core is about to fail, and its
  // exit can then be observed.
  no_wait.wait = false;
  auto bad = Minicore::start(json{{"rules", {"MATCH,Nope"}}}, no_wait);
  ASSERT_TRUE(bad) << bad.error();
  auto code = exit_within((*bad)->process(), std::chrono::seconds(5));
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);

  // Started with the default options, which wait, so that it holds its ports before the second
  // core tries them.
  auto first = Minicore::start(json::object());
  ASSERT_TRUE(first) << first.error();
  // A second core on the same ports cannot bind them and leaves.
  json same = (*first)->config();
  auto second = Minicore::start(same, no_wait);
  ASSERT_TRUE(second);
  code = exit_within((*second)->process(), std::chrono::seconds(5));
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  // The failed second start must not have disturbed the first core.
  EXPECT_FALSE((*first)->process().exited());
}

TEST(MinicoreCli, StartFailureSwitchesCountDown) {
  test::TestEnv env;
  std::filesystem::path home = env.root() / "core";
  Minicore::Options o;
  // All four starts share this folder, which is how the counts left by one start reach the next.
  o.home = home;
  o.wait = false;
  // The counters are separate. The first start uses up fail_starts; the second has no TUN and
  // leaves fail_tun_starts at 1; the third has TUN and uses that up; the fourth runs.
  o.switches = {{"fail_starts", 1}, {"fail_text", "boom at start"}, {"fail_tun_starts", 1}};
  auto a = Minicore::start(json::object(), o);
  ASSERT_TRUE(a);
  EXPECT_TRUE(exit_within((*a)->process(), std::chrono::seconds(5)));
  // The next start runs; the switch file was counted down.
  o.switches = nullptr;
  o.wait = true;
  auto b = Minicore::start(json::object(), o);
  ASSERT_TRUE(b) << b.error();
  // Ends this core before the next one starts on the same home folder.
  b->reset();
  // With TUN on, the TUN switch refuses one start.
  o.wait = false;
  auto c = Minicore::start(json{{"tun", {{"enable", true}}}}, o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(exit_within((*c)->process(), std::chrono::seconds(5)));
  o.wait = true;
  auto d = Minicore::start(json{{"tun", {{"enable", true}}}}, o);
  EXPECT_TRUE(d) << d.error();
}

}  // namespace
}  // namespace qv::rig
