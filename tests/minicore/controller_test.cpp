// The REST controller: the secret, the reply shapes the program relies on, selection, delay tests,
// connections, traffic, reload atomicity and the test switches.
#include <gtest/gtest.h>

#include <thread>

#include "common/test_env.h"
#include "rig.h"

namespace qv::rig {
namespace {

using testpeers::Origin;

// Each inner pair begins with a string, so the JSON library builds an object from the list and not
// an array of arrays. No credentials are set.
json node(const std::string& name, uint16_t port, const std::string& server = "127.0.0.1") {
  return {{"name", name}, {"type", "socks5"}, {"server", server}, {"port", port}};
}

// Gives each test its own environment, origin server and SOCKS5 peer; the core is started by the
// test itself, since configurations and switches differ. Members are destroyed in reverse order,
// so both peers are gone before the environment. A core held in a local variable of the test ends
// before any of them.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = Origin::start("127.0.0.1");
    // A fatal failure here keeps the test body from running, so tests may use both peers without
    // checking them.
    ASSERT_TRUE(o) << o.error();
    origin = std::move(*o);
    auto s = start_microsocks("127.0.0.3", "127.0.0.3");
    ASSERT_TRUE(s) << s.error();
    socks = std::move(*s);
  }
  json base() {
    return json{{"proxies", {node("S", socks->port(), "127.0.0.3"), node("节点 A/1", socks->port(), "127.0.0.3"),
                             node("Dead", free_port()), {{"name", "V"}, {"type", "vmess"}, {"server", "example.com"}, {"port", 443}}}},
                {"proxy-groups", {{{"name", "G"}, {"type", "select"}, {"proxies", {"S", "节点 A/1", "DIRECT"}}},
                                  {{"name", "U"}, {"type", "url-test"}, {"proxies", {"S", "Dead"}}}}},
                {"rules", {"MATCH,G"}}};
  }
  std::unique_ptr<Minicore> core(json cfg, json switches = nullptr) {
    Minicore::Options o;
    o.switches = std::move(switches);
    auto m = Minicore::start(std::move(cfg), o);
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and null is returned. That is why each caller asserts the pointer before using it.
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(*m) : nullptr;
  }
  // An empty body becomes JSON null, where parsing it would throw. Malformed text still throws.
  static json body(const HttpResult& r) { return json::parse(r.body.empty() ? "null" : r.body); }
  std::string exit_ip(const Minicore& m) {
    HttpOptions o;
    o.proxy = m.proxy_url();
    auto r = http(origin->url("/line/"), o);
    return r.status == 200 ? r.body.substr(0, r.body.find('\n')) : "status " + std::to_string(r.status);
  }
  test::TestEnv env;
  std::unique_ptr<Origin> origin;
  std::unique_ptr<Peer> socks;
};

TEST_F(Controller, SecretIsRequired) {
  auto m = core(base());
  ASSERT_TRUE(m);
  std::string url = "http://127.0.0.1:" + std::to_string(m->controller_port()) + "/version";
  // No header, a wrong secret, and the right secret without the word "Bearer" must all be refused
  // alike.
  for (auto& headers : {std::vector<std::string>{}, {"Authorization: Bearer wrong"}, {"Authorization: " + m->secret()}}) {
    HttpOptions o;
    o.headers = headers;
    auto r = http(url, o);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body(r), json({{"message", "Unauthorized"}}));
  }
  auto ok = m->api("GET", "/version");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(body(ok)["version"].is_string());
  auto log = m->requests();
  // Refused requests are recorded too: three of them, then the accepted one at index 3.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], json({{"authorized", false}, {"body", ""}, {"method", "GET"}, {"path", "/version"}}));
  EXPECT_EQ(log[3]["authorized"], true);
}

TEST_F(Controller, ProxiesShapeAndGlobalAsTheRealCoreBuildsIt) {
  auto m = core(base());
  ASSERT_TRUE(m);
  json all = body(m->api("GET", "/proxies"))["proxies"];
  // The controller's type names differ from those in the configuration: "select" is reported as
  // Selector and "url-test" as URLTest. The first six entries exist without being configured.
  const std::pair<const char*, const char*> types[] = {
      {"DIRECT", "Direct"}, {"REJECT", "Reject"}, {"REJECT-DROP", "RejectDrop"}, {"PASS", "Pass"},
      {"COMPATIBLE", "Compatible"}, {"GLOBAL", "Selector"}, {"S", "Socks5"}, {"V", "Vmess"},
      {"G", "Selector"}, {"U", "URLTest"}};
  for (auto& [name, type] : types) {
    ASSERT_TRUE(all.contains(name)) << name;
    EXPECT_EQ(all[name]["type"], type) << name;
    EXPECT_EQ(all[name]["name"], name);
    EXPECT_TRUE(all[name]["history"].is_array());
    EXPECT_TRUE(all[name]["alive"].is_boolean());
    EXPECT_TRUE(all[name]["udp"].is_boolean());
  }
  // Array comparison respects order: DIRECT and REJECT, then the proxies, then the groups, each in
  // configuration order. REJECT-DROP, PASS and COMPATIBLE are listed as proxies but are no members
  // of GLOBAL.
  EXPECT_EQ(all["GLOBAL"]["all"], json({"DIRECT", "REJECT", "S", "节点 A/1", "Dead", "V", "G", "U"}));
  EXPECT_EQ(all["GLOBAL"]["now"], "DIRECT");
  EXPECT_EQ(all["G"]["all"], json({"S", "节点 A/1", "DIRECT"}));
  // With nothing chosen yet, a selector stands on its first member.
  EXPECT_EQ(all["G"]["now"], "S");
  // Names arrive percent-encoded; "/" inside a name is %2F and stays part of it.
  auto one = m->api("GET", "/proxies/%E8%8A%82%E7%82%B9%20A%2F1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(body(one)["name"], "节点 A/1");
  EXPECT_EQ(m->api("GET", "/proxies/Nope").status, 404);
  EXPECT_EQ(body(m->api("GET", "/proxies/Nope")), json({{"message", "resource not found"}}));
}

TEST_F(Controller, SelectionRulesAndPersistence) {
  json cfg = base();
  cfg["profile"] = {{"store-selected", true}};
  auto m = core(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->api("PUT", "/proxies/G", R"({"name":"DIRECT"})").status, 204);
  EXPECT_EQ(body(m->api("GET", "/proxies/G"))["now"], "DIRECT");
  // Shows that the choice steers real traffic and not just the reported value; through "S" the
  // origin would have seen 127.0.0.3.
  EXPECT_EQ(exit_ip(*m), "127.0.0.1");
  EXPECT_EQ(m->api("PUT", "/proxies/G", R"({"name":"V"})").status, 400);     // not a member
  EXPECT_EQ(m->api("PUT", "/proxies/U", R"({"name":"Dead"})").status, 400);  // not a selector
  EXPECT_EQ(m->api("PUT", "/proxies/Nope", R"({"name":"S"})").status, 404);
  EXPECT_EQ(m->api("PUT", "/proxies/G", R"(not json)").status, 400);
  EXPECT_EQ(m->api("PUT", "/proxies/GLOBAL", R"({"name":"G"})").status, 204);
  // A new process on the same home folder keeps the choices while store-selected is on.
  std::filesystem::path home = m->home();
  // The first core must end before another one takes over its home folder. The path was copied out
  // beforehand because the pointer is null from here on.
  m.reset();
  Minicore::Options o;
  o.home = home;
  auto again = Minicore::start(cfg, o);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(body((*again)->api("GET", "/proxies/G"))["now"], "DIRECT");
  EXPECT_EQ(body((*again)->api("GET", "/proxies/GLOBAL"))["now"], "G");
  again->reset();
  // The stored choice still lies in the home folder, so falling back to "S" shows that it is
  // ignored, not that it is absent.
  cfg["profile"] = {{"store-selected", false}};
  auto fresh = Minicore::start(cfg, o);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(body((*fresh)->api("GET", "/proxies/G"))["now"], "S");
}

TEST_F(Controller, ModeSwitchAndConfigsShape) {
  auto m = core(base());
  ASSERT_TRUE(m);
  json c = body(m->api("GET", "/configs"));
  // base() sets no mode, so this is the default.
  EXPECT_EQ(c["mode"], "rule");
  EXPECT_EQ(c["mixed-port"], m->mixed_port());
  EXPECT_EQ(c["allow-lan"], false);
  // The mode is accepted in any of the spellings used here and reported in lower case.
  EXPECT_EQ(m->api("PATCH", "/configs", R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(body(m->api("GET", "/configs"))["mode"], "global");
  EXPECT_EQ(m->api("PATCH", "/configs", R"({"mode":"sideways"})").status, 400);
  EXPECT_EQ(m->api("PATCH", "/configs", "[").status, 400);
  m->set_switches({{"ignore_mode", true}});
  // With this switch the core answers 204 as if it had obeyed, yet the mode read back is the one
  // set earlier. A client learns the truth only by reading it again.
  EXPECT_EQ(m->api("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  EXPECT_EQ(body(m->api("GET", "/configs"))["mode"], "global");
}

TEST_F(Controller, DelayTestsReallyDial) {
  auto m = core(base());
  ASSERT_TRUE(m);
  std::string url = origin->url("/generate_204");
  // The name goes into the path as it is, so callers pass it already percent-encoded. The test
  // address needs no encoding because it contains no "&".
  auto delay = [&](const std::string& name, int timeout) {
    return m->api("GET", "/proxies/" + name + "/delay?url=" + url + "&timeout=" + std::to_string(timeout));
  };
  for (const char* name : {"DIRECT", "S", "G", "GLOBAL", "%E8%8A%82%E7%82%B9%20A%2F1"}) {
    auto r = delay(name, 3000);
    EXPECT_EQ(r.status, 200) << name << r.body;
    EXPECT_TRUE(body(r)["delay"].is_number_integer()) << r.body;
    // Even a loopback reply counts as at least 1 ms, which leaves 0 free to mark a failure in the
    // history.
    EXPECT_GE(body(r)["delay"].get<int>(), 1);
  }
  // One request for each of the five names, so no result came from a cache or was made up.
  EXPECT_EQ(origin->requests(), 5u);
  // The connection is refused at once, well before the 3000 ms are over, so this is reported as an
  // error and not as a time-out.
  EXPECT_EQ(body(delay("Dead", 3000)), json({{"message", "An error occurred in the delay test"}}));
  EXPECT_EQ(delay("V", 3000).status, 503);
  EXPECT_EQ(delay("Nope", 3000).status, 404);
  // The timeout parameter is required. This refused call leaves no trace in the history checked
  // below.
  EXPECT_EQ(m->api("GET", "/proxies/S/delay?url=" + url).status, 400);
  // A server that takes the connection and never answers runs into the time-out.
  auto silent = os::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  auto r = m->api("GET", "/proxies/S/delay?url=http://127.0.0.1:" + std::to_string(silent->port()) + "/generate_204&timeout=300");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(body(r), json({{"message", "Timeout"}}));
  // The history keeps the results, a failure as 0.
  json s = body(m->api("GET", "/proxies/S"));
  // One success from the loop and one time-out. The test of "G" also ran over "S" but is not
  // entered under "S".
  ASSERT_EQ(s["history"].size(), 2u);
  EXPECT_GE(s["history"][0]["delay"].get<int>(), 1);
  EXPECT_EQ(s["history"][1]["delay"], 0);
  // Follows the latest result, so one failure after a success is enough.
  EXPECT_EQ(s["alive"], false);
  // Scripted answers.
  m->set_switches({{"delays", {{"S", 123}, {"G", "timeout"}, {"DIRECT", "error"}}}});
  EXPECT_EQ(body(delay("S", 3000))["delay"], 123);
  EXPECT_EQ(delay("G", 200).status, 408);
  EXPECT_EQ(delay("DIRECT", 3000).status, 503);
}

TEST_F(Controller, ConnectionsAreTrackedAndClosable) {
  auto m = core(base());
  ASSERT_TRUE(m);
  // A raw socket keeps the tunnel open while the controller is asked about it.
  auto tunnel = os::Socket::connect("127.0.0.1", m->mixed_port(), std::chrono::seconds(2));
  ASSERT_TRUE(tunnel);
  tunnel->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5));
  std::string hp = "127.0.0.1:" + std::to_string(origin->port());
  ASSERT_TRUE(tunnel->write_all("CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n"));
  char buf[256];
  // The reply to CONNECT has to be taken off the socket first, or the next read would return it in
  // place of the tunnelled response.
  ASSERT_GT(tunnel->read_some(buf, sizeof buf), 0);
  ASSERT_TRUE(tunnel->write_all("GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_GT(tunnel->read_some(buf, sizeof buf), 0);
  json list = body(m->api("GET", "/connections"));
  ASSERT_EQ(list["connections"].size(), 1u) << list;
  json c = list["connections"][0];
  // A connection made with CONNECT is labelled HTTPS whatever it carries; the request inside is
  // plain HTTP.
  EXPECT_EQ(c["metadata"]["type"], "HTTPS");
  EXPECT_EQ(c["metadata"]["network"], "tcp");
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(origin->port()));
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_TRUE(c["metadata"]["sourcePort"].is_string());
  // The exit node comes first, followed by the group the rule named.
  EXPECT_EQ(c["chains"], json({"S", "G"}));
  EXPECT_EQ(c["rule"], "Match");
  EXPECT_GT(c["upload"].get<int>(), 0);
  EXPECT_GT(c["download"].get<int>(), 0);
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_NE(c["start"].get<std::string>().find('T'), std::string::npos);
  EXPECT_TRUE(list["memory"].is_number_integer());
  // An unknown id is answered like a known one, so 204 does not prove that something was closed.
  EXPECT_EQ(m->api("DELETE", "/connections/no-such-id").status, 204);
  EXPECT_EQ(m->api("DELETE", "/connections/" + c["id"].get<std::string>()).status, 204);
  EXPECT_EQ(tunnel->read_some(buf, sizeof buf), 0);  // closed from the core's side
  // The entry goes away a little after the close. The loop only waits, up to 100 tries with 10 ms
  // between them; the expectation after it decides.
  for (int i = 0; i < 100 && !body(m->api("GET", "/connections"))["connections"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(body(m->api("GET", "/connections"))["connections"], json::array());
  // Makes the list null where an idle core otherwise gives an empty array, so both forms can be
  // played to a client.
  m->set_switches({{"connections_null", true}});
  EXPECT_TRUE(body(m->api("GET", "/connections"))["connections"].is_null());
}

TEST_F(Controller, TrafficStreamCountsRealBytesOrPlaysAScript) {
  auto m = core(base());
  ASSERT_TRUE(m);
  HttpOptions o;
  o.proxy = m->proxy_url();
  ASSERT_EQ(http(origin->url("/__down?bytes=1048576"), o).body.size(), 1048576u);
  auto lines = m->traffic_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // More than the 1 MiB body, because the response head is counted as well.
  EXPECT_GT(lines[0]["downTotal"].get<uint64_t>(), 1048576u);
  EXPECT_GT(lines[0]["upTotal"].get<uint64_t>(), 0u);
  EXPECT_TRUE(lines[0]["up"].is_number_unsigned());
  m->set_switches({{"traffic", {R"({"up":1024,"down":2048,"upTotal":5,"downTotal":6})", "{}", "not json"}},
                   {"traffic_after", "close"}});
  // Five lines are asked for and three arrive, which shows that "close" ends the stream after the
  // script. A line that is not JSON comes back as a plain string.
  auto scripted = m->traffic_lines(5);
  ASSERT_EQ(scripted.size(), 3u);
  EXPECT_EQ(scripted[0]["down"], 2048);
  EXPECT_EQ(scripted[1], json::object());
  EXPECT_EQ(scripted[2], "not json");
}

TEST_F(Controller, RefusedReloadLeavesTheOldConfigurationRunning) {
  auto m = core(base());
  ASSERT_TRUE(m);
  // A choice other than the first member is made on purpose: a core that rebuilt its groups during
  // a refused reload would fall back to "S" and be noticed.
  ASSERT_EQ(m->api("PUT", "/proxies/G", R"({"name":"DIRECT"})").status, 204);
  uint16_t busy_port = free_port();
  // Held until the end of the test, so the listener "bw-1" finds its port taken.
  auto busy = os::Listener::bind("127.0.0.1", busy_port);
  ASSERT_TRUE(busy);
  uint16_t bw = free_port();
  // The configuration travels as text inside a JSON string, hence the two rounds of serialising.
  auto reload = [&](json cfg) { return m->api("PUT", "/configs?force=true", json{{"payload", json_pretty(cfg)}}.dump()); };
  json with_listener = m->config();
  with_listener["rules"] = {"MATCH,G", "MATCH,DIRECT"};
  // The first listener can open and the second cannot. A core that opens them in turn therefore
  // has to close "bw-0" again when "bw-1" fails.
  with_listener["listeners"] = {{{"name", "bw-0"}, {"type", "mixed"}, {"port", bw}, {"listen", "127.0.0.1"}, {"proxy", "S"}},
                                {{"name", "bw-1"}, {"type", "mixed"}, {"port", busy_port}, {"listen", "127.0.0.1"}, {"proxy", "S"}}};
  json bad_rule = m->config();
  bad_rule["rules"] = {"MATCH,Nope"};
  struct Case {
    json cfg;
    std::string says;
  };
  // The two cases fail at different stages: one when the rules are checked, the other when ports
  // are bound.
  for (const Case& c : {Case{bad_rule, "proxy [Nope] not found"}, Case{with_listener, "bind"}}) {
    auto r = reload(c.cfg);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body(r)["message"].get<std::string>().find(c.says), std::string::npos) << r.body;
    // The old configuration still runs: its selection, its routes, and no half-opened listener.
    EXPECT_EQ(body(m->api("GET", "/proxies/G"))["now"], "DIRECT");
    EXPECT_EQ(exit_ip(*m), "127.0.0.1");
    EXPECT_FALSE(os::Socket::connect("127.0.0.1", bw, std::chrono::milliseconds(200)));
  }
  EXPECT_EQ(m->api("PUT", "/configs?force=true", R"({"payload":""})").status, 400);
  // A good one replaces it: new listener open, selections back to the first member.
  with_listener["listeners"].erase(1);
  with_listener["proxy-groups"][0]["proxies"] = {"S", "DIRECT"};
  EXPECT_EQ(reload(with_listener).status, 204);
  EXPECT_EQ(body(m->api("GET", "/proxies/G"))["all"], json({"S", "DIRECT"}));
  // "DIRECT" is still a member but no longer selected, so traffic leaves through "S" again.
  EXPECT_EQ(exit_ip(*m), "127.0.0.3");
  HttpOptions o;
  o.proxy = "http://127.0.0.1:" + std::to_string(bw);
  // This listener is tied to "S" by its own entry, so its traffic does not depend on what "G" has
  // selected.
  EXPECT_EQ(http(origin->url("/line/"), o).body, "127.0.0.3\n");
  // Switches: refuse everything, or only configurations with listeners.
  m->set_switches({{"refuse_reload_listeners", true}});
  EXPECT_EQ(reload(with_listener).status, 400);
  // The configuration the core was started with, which has no listeners, so the switch lets it
  // through.
  json plain = m->config();
  EXPECT_EQ(reload(plain).status, 204);
  EXPECT_FALSE(os::Socket::connect("127.0.0.1", bw, std::chrono::milliseconds(200)));  // closed with the reload
  m->set_switches({{"refuse_reload", true}});
  EXPECT_EQ(reload(plain).status, 400);
  // The last reload was refused, and its body must still be recorded in full.
  auto log = m->requests();
  EXPECT_EQ(log.back()["method"], "PUT");
  EXPECT_EQ(log.back()["path"], "/configs?force=true");
  EXPECT_EQ(json::parse(log.back()["body"].get<std::string>())["payload"], json_pretty(plain));
}

TEST_F(Controller, AnswersExpectContinueBeforeTheBody) {
  auto m = core(base());
  ASSERT_TRUE(m);
  auto s = os::Socket::connect("127.0.0.1", m->controller_port(), std::chrono::seconds(2));
  ASSERT_TRUE(s);
  s->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5));
  std::string body = json{{"payload", json_pretty(m->config())}}.dump();
  // Only the head is sent. A core that waited for the announced body before answering would leave
  // the next read to run into its five-second limit.
  ASSERT_TRUE(s->write_all("PUT /configs?force=true HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m->secret() +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Exactly as long as the interim reply, so a byte more or less in it also spoils the final
  // status read below.
  std::string got(interim.size(), '\0');
  ASSERT_TRUE(s->read_exact(got.data(), got.size()));
  EXPECT_EQ(got, interim);
  ASSERT_TRUE(s->write_all(body));
  // Twelve characters cover "HTTP/1.1 204": eight for the version, one space and three digits.
  std::string status(12, '\0');
  ASSERT_TRUE(s->read_exact(status.data(), status.size()));
  EXPECT_EQ(status, "HTTP/1.1 204");
}

TEST_F(Controller, ControllerCanBeClosedOrStalledWhileTheCoreLives) {
  auto m = core(base());
  ASSERT_TRUE(m);
  m->set_switches({{"controller", "closed"}});
  bool refused = false;
  // A running core picks up the switch in its own time, so the port is tried up to 50 times until
  // it refuses.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !os::Socket::connect("127.0.0.1", m->controller_port(), std::chrono::milliseconds(100));
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(m->process().exited());
  EXPECT_EQ(exit_ip(*m), "127.0.0.3");  // the proxy keeps working
  m->set_switches({{"controller", "stall"}});
  // The port was closed a moment ago; without this wait, status 0 below could simply mean that it
  // had not reopened yet.
  EXPECT_TRUE(wait_port("127.0.0.1", m->controller_port()));
  HttpOptions o;
  o.timeout_ms = 500;
  o.headers = {"Authorization: Bearer " + m->secret()};
  auto r = http("http://127.0.0.1:" + std::to_string(m->controller_port()) + "/version", o);
  EXPECT_EQ(r.status, 0);  // accepted, never answered
  // An empty object takes all switches back, and the same process answers normally again.
  m->set_switches(json::object());
  EXPECT_EQ(m->api("GET", "/version").status, 200);
}

}  // namespace
}  // namespace qv::rig
