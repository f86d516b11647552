// The controller client and its commands against the stand-in core, checked through the core's
// request log; the traffic reader; and the landing node end to end through the mixed port.

#include "core/config.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/traffic.h"
#include "core_fixture.h"
#include "rig.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "subs/landing_store.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;
using test::CoreTest;
using test::use_subscription;

// The group name holds non-ASCII text, a space and a slash so that requests for it have to be
// escaped. It is also the MATCH target, which makes it the proxy GLOBAL is expected to be pinned
// to.
const char* kGroupSub = R"(proxies:
  - {name: N1, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: "节点 A/1", type: select, proxies: [N1, DIRECT]}
rules:
  - MATCH,节点 A/1
)";

// Gives "" when the request fails or the answer has no "now", so it can be polled while the core
// is still coming up.
std::string global_now() {
  auto g = controller_get("/proxies/GLOBAL");
  return g && g->contains("now") ? (*g)["now"].get<std::string>() : "";
}

// Walks the node and connection commands against a running core, then repeats some of them after
// it has stopped.
TEST_F(CoreTest, NodesSelectionAndConnections) {
  use_subscription(env, kGroupSub);
  ASSERT_TRUE(start_core());
  auto nodes = nodes_list();
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_TRUE(is_raw_json(*nodes)) << "passed through as the core's text";
  // The list arrives as unparsed text, so it has to be materialised before keys can be looked up.
  // GLOBAL and DIRECT are not in the subscription; the core adds them.
  json listed = json_materialize(*nodes);
  for (const char* name : {"节点 A/1", "N1", "GLOBAL", "DIRECT"}) EXPECT_TRUE(listed.contains(name)) << name;

  // Drops the requests made so far, so the single PUT counted below can only come from
  // node_select.
  clear_requests();
  EXPECT_EQ(node_select("节点 A/1", "DIRECT").value_or(""), "已切换");
  auto puts = requests_to("PUT", "/proxies/");
  ASSERT_EQ(puts.size(), 1u);
  // The whole name is one path segment: its UTF-8 bytes are percent-encoded, the space is %20 and
  // the slash %2F. A bare slash would split the name into two segments.
  EXPECT_EQ(puts[0]["path"], "/proxies/%E8%8A%82%E7%82%B9%20A%2F1");
  EXPECT_EQ(json::parse(puts[0]["body"].get<std::string>()), json({{"name", "DIRECT"}}));
  EXPECT_EQ((*controller_get("/proxies/%E8%8A%82%E7%82%B9%20A%2F1"))["now"], "DIRECT");
  auto refused = node_select("nope", "DIRECT");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("切换失败：HTTP status 404")) << refused.error();

  auto conns = connections_list();
  ASSERT_TRUE(conns) << conns.error();
  EXPECT_TRUE(json_materialize(*conns).contains("connections"));
  EXPECT_EQ(conn_close("a/b c").value_or(""), "已断开");
  EXPECT_EQ(requests_to("DELETE", "/connections/").back()["path"], "/connections/a%2Fb%20c");
  EXPECT_EQ(conn_close_all().value_or(""), "已全部断开");
  // Each request since the log was cleared, the refused one included, has to carry the controller
  // secret.
  for (auto& r : requests()) EXPECT_TRUE(r["authorized"].get<bool>()) << r;

  stop_core();
  // Cleared after the stop, so the final check shows that none of the calls below contacts the
  // core. The lists answer with empty values, the speed test with 0, and closing all connections
  // is an error.
  clear_requests();
  EXPECT_EQ(*nodes_list(), json::object());
  EXPECT_EQ(*connections_list(), json({{"connections", json::array()}}));
  EXPECT_EQ(speed_test_node("N1"), 0u);
  EXPECT_FALSE(conn_close_all());
  EXPECT_TRUE(requests().empty());
}

TEST_F(CoreTest, ModeSetPinsGlobalFirstAndFollowsTheCore) {
  use_subscription(env, kGroupSub);
  ASSERT_TRUE(start_core());
  // Past the start's own pin, which would otherwise see the mode this test sets.
  std::this_thread::sleep_for(1600ms);
  clear_requests();
  // Mode names are case-sensitive: "GLOBAL" is not taken as global but falls back to rule, in the
  // core as well as in the setting.
  EXPECT_EQ(mode_set("GLOBAL").value_or(""), "rule");
  EXPECT_EQ(shell::get_mode_setting(), "rule");
  auto patches = requests_to("PATCH", "/configs");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0]["body"].get<std::string>()), json({{"mode", "rule"}}));

  // Landing off: GLOBAL goes to the last MATCH target, before the mode changes.
  clear_requests();
  EXPECT_EQ(mode_set("global").value_or(""), "global");
  // Pinning confirms its change with a second look before the mode is switched.
  std::vector<std::string> seen;
  for (auto& r : requests()) seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // The order is the point: GLOBAL is moved and confirmed before the PATCH, so traffic does not
  // pass through its old choice once the mode changes. The last GET reads back the mode the core
  // really has.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /proxies/GLOBAL", "PUT /proxies/GLOBAL", "GET /proxies/GLOBAL",
                                            "PATCH /configs", "GET /configs"}));
  EXPECT_EQ(json::parse(requests_to("PUT", "/proxies/GLOBAL").at(0)["body"].get<std::string>()),
            json({{"name", "节点 A/1"}}));
  EXPECT_EQ(global_now(), "节点 A/1");
  EXPECT_TRUE(logged("[全局] 第 1 轮 GLOBAL → 节点 A/1"));
  EXPECT_TRUE(logged("[mode] 已切换为 global"));

  // Already pointing there: one look, no change.
  clear_requests();
  // GLOBAL already names the wanted proxy, so the first GET settles it and nothing is written.
  pin_global_group();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests_to("PUT", "/proxies/GLOBAL").empty());
  EXPECT_TRUE(logged("[全局] GLOBAL 已指向 节点 A/1"));

  // A core that keeps its mode: the setting follows the core.
  switches({{"ignore_mode", true}});
  auto kept = mode_set("direct");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "内核模式仍是 global，切换未生效");
  // The setting must not keep the "direct" that was asked for, or it would disagree with the
  // running core.
  EXPECT_EQ(shell::get_mode_setting(), "global");

  // With no core to confirm the mode, the setting alone is changed and the call succeeds.
  stop_core();
  EXPECT_EQ(mode_set("direct").value_or(""), "direct");
  EXPECT_EQ(shell::get_mode_setting(), "direct");
}

TEST_F(CoreTest, SpeedTestUsesTheTimeOutSetting) {
  use_subscription(env, kGroupSub);
  env.write("settings.json", R"({"test_timeout": 3000})");
  switches({{"delays", {{"N1", 42}, {"DIRECT", "timeout"}}}});
  ASSERT_TRUE(start_core());
  clear_requests();
  EXPECT_EQ(speed_test_node("N1"), 42u);
  EXPECT_EQ(requests().at(0)["path"], "/proxies/N1/delay?url=http://www.gstatic.com/generate_204&timeout=3000");
  EXPECT_EQ(speed_test_node("DIRECT"), 0u);
  EXPECT_EQ(speed_test_node("nope"), 0u);
  // A number stored as text is not accepted, so the default 8000 is used. The core is not
  // restarted in between: the setting is read again for each test.
  env.write("settings.json", R"({"test_timeout": "3000"})");
  clear_requests();
  speed_test_node("N1");
  EXPECT_NE(requests().at(0)["path"].get<std::string>().find("&timeout=8000"), std::string::npos);
}

// get_traffic answers six numbers: current up and down, total up and down, and the totals counted
// from the proxy-on bases.
TEST_F(CoreTest, TrafficReaderFillsTheCounters) {
  switches({{"traffic", {{{"up", 1024}, {"down", 2048}, {"upTotal", 5000}, {"downTotal", 7000}}}},
            {"traffic_after", "silence"}});
  ASSERT_TRUE(start_core());
  shell::spawn_detached("traffic_monitor", traffic_monitor);
  // The counters are filled by the detached reader, so the first sample has to be waited for
  // before the bases are set.
  ASSERT_TRUE(test::wait_until([] { return get_traffic()[0] == 1024; }, 3s)) << get_traffic();
  PROXY_ON_UP_BASE = 4000;
  PROXY_ON_DOWN_BASE = 9000;
  // Up since the base is 5000 - 4000 = 1000. Down would be 7000 - 9000 = -2000 and is held at 0.
  EXPECT_EQ(get_traffic(), json::array({1024, 2048, 5000, 7000, 1000, 0}));
  stop_core();
  // Stopping the core clears the two current rates but keeps the totals and what is derived from
  // them.
  EXPECT_EQ(get_traffic(), json::array({0, 0, 5000, 7000, 1000, 0}));
}

// The main road: a subscription with a relay group and a landing node; the core accepts the file,
// GLOBAL is pinned to the landing proxy, and a request through the mixed port leaves at the landing
// node, which the relay node reaches.
TEST_F(CoreTest, LandingNodeEndToEnd) {
  auto origin = testpeers::Origin::start("127.0.0.1");
  // Each hop has its own loopback address, so the address the origin sees tells which hop the
  // request left from.
  auto relay = rig::start_microsocks("127.0.0.2", "127.0.0.2");
  auto landing = rig::start_microsocks("127.0.0.3", "127.0.0.3", "u", "landing-pw");
  ASSERT_TRUE(origin && relay && landing);
  use_subscription(env, test::relay_subscription("127.0.0.2", (*relay)->port()));
  subs::LandingItem item;
  item.id = "l1";
  item.name = "home";
  item.server = "127.0.0.3";
  // The port is known only once the server runs, so the landing store has to be written after the
  // peers have started.
  item.port = std::to_string((*landing)->port());
  item.username = "u";
  item.password = "landing-pw";
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "l1", {item}});

  ASSERT_TRUE(build_core_config());
  auto checked = rig::minicore_test_config(env.read("config.yaml"));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->exit_code, 0) << checked->err;

  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_FALSE(core_degraded());
  // The pin happens in the background after start_core returns, so it is polled for. Its log line
  // gets a wait of its own because it may come after the change is visible in the core.
  ASSERT_TRUE(test::wait_until([] { return global_now() == "落地·home"; }, 4s)) << global_now();
  EXPECT_TRUE(test::wait_until([&] { return logged("[全局] 第 1 轮 GLOBAL → 落地·home"); }, 2s));

  os::http::Request req;
  req.url = (*origin)->url("/line/?fields=query");
  req.proxy = os::http::Proxy{os::http::ProxyKind::http, "127.0.0.1", kMixedPort, "", ""};
  req.timeout = 5s;
  auto r = os::http::request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "127.0.0.3\n");

  // A hot reload must not lose the pin: GLOBAL still points at the landing proxy right afterwards.
  EXPECT_EQ(apply_config().value_or(""), "已热重载配置");
  EXPECT_EQ(global_now(), "落地·home");
  EXPECT_EQ(log().find("landing-pw"), std::string::npos);
}

}  // namespace
}  // namespace qv::core
