// Against the stand-in core on its fixed ports, in a private network namespace: TUN switched on with
// the core's start-failure switches, who holds a local port and the freeing of it with real listener
// processes, and the per-node bandwidth listeners in front of real SOCKS5 nodes.
#include <fmt/format.h>

#include "common/yaml.h"
#include "core/bandwidth.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_exe.h"
#include "core/core_fixture.h"
#include "core/netswitch.h"
#include "core/ports.h"
#include "net/net_fixture.h"
#include "os/process.h"
#include "rig.h"
#include "shell/settings.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;
using test::CoreTest;
using test::use_subscription;

// Each test calls one public switch and then looks at the result from several sides: the returned
// text or error, the stored setting, the app log, config.yaml on disk and the live processes or
// sockets. CoreTest gives the core, its test switches and the log. TunSwitch and BandwidthNodes
// start the core in SetUp, while the port tests build the state of the port themselves. Failures
// are set with switches() before the call, because the core reads its orders from there. The log
// checks matter where two different paths return the same text.
bool config_has_tun(const qv::test::TestEnv& env) {
  auto cfg = parse_yaml(env.read("config.yaml"));
  const YamlValue* tun = cfg ? cfg->get("tun") : nullptr;
  return tun && tun->get("enable") && tun->get("enable")->as_bool() == std::optional(true);
}

// The three log texts serve both as present and as absent checks. Each is expected present in at
// least one test here, so a changed wording breaks that test instead of letting the absent checks
// pass unnoticed.
class TunSwitch : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The driver goes in before any switch: tun_set(true) answers an error about wintun.dll when
    // it finds none, and no start would be tried.
    net_test::install_wintun();
    ASSERT_TRUE(start_core());
  }
  const std::string retry_line = "[tun] 首次启动没起来，驱动可能刚装载，重试一次…";
  const std::string retried_line = "[tun] 重试后启动成功（首次失败多为 wintun 驱动装载慢）";
  const std::string rolled_back_line = "[tun] TUN 两次都没起来，已回滚为非 TUN 模式";
};

TEST_F(TunSwitch, OnAtTheFirstStart) {
  EXPECT_EQ(tun_set(true).value_or(""), "TUN 已开启");
  EXPECT_TRUE(shell::get_bool_setting("tun"));
  EXPECT_TRUE(core_alive());
  EXPECT_TRUE(config_has_tun(env));
  // The answer text is the same after a retry, so only the missing retry line shows that the first
  // start was enough.
  EXPECT_FALSE(logged(retry_line));
}

TEST_F(TunSwitch, TheFirstStartFailsAndTheRetryWorks) {
  // The TUN start fails once; the direct-only fallback that then runs has no TUN and counts as a
  // failed attempt.
  switches({{"fail_tun_starts", 1}});
  EXPECT_EQ(tun_set(true).value_or(""), "TUN 已开启");
  EXPECT_TRUE(logged(retry_line));
  EXPECT_TRUE(logged(retried_line));
  EXPECT_FALSE(logged(rolled_back_line));
  EXPECT_TRUE(shell::get_bool_setting("tun"));
  EXPECT_TRUE(core_alive());
  // The direct-only fallback ran between the two attempts; this makes sure that the core left
  // running is not that one.
  EXPECT_FALSE(core_degraded());
  EXPECT_TRUE(config_has_tun(env));
}

TEST_F(TunSwitch, BothStartsFailAndTheSwitchRollsBack) {
  // Two failures use up the first start and the retry. The start after the rollback has no TUN, so
  // the switch does not hit it.
  switches({{"fail_tun_starts", 2}});
  auto r = tun_set(true);
  // Fatal, because error() may only be read when there is no value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "TUN 启动失败：内核起不来。常见原因：内核文件缺失/损坏、端口被占用、或没有管理员权限（TUN "
            "需要管理员权限才能创建虚拟网卡）。已回滚，网络未中断。");
  EXPECT_TRUE(logged(retry_line));
  EXPECT_FALSE(logged(retried_line));
  EXPECT_TRUE(logged(rolled_back_line));
  EXPECT_FALSE(shell::get_bool_setting("tun"));
  // The network is not left down: the core runs the full configuration again, without TUN.
  EXPECT_TRUE(core_alive());
  EXPECT_FALSE(core_degraded());
  EXPECT_FALSE(config_has_tun(env));
}

// A listener process that is not ours: microsocks on a fixed port.
std::unique_ptr<rig::Peer> foreign_listener(uint16_t port) {
  auto child = os::spawn_hidden("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)});
  // gtest evaluates the streamed message only when the check fails, so error() is not touched on a
  // good start.
  EXPECT_TRUE(child) << child.error();
  // A function that returns a value cannot use the ASSERT macros. It records the failure, returns
  // null, and the caller's ASSERT_TRUE ends the test.
  if (!child) return nullptr;
  auto peer = std::make_unique<rig::Peer>(*child, "127.0.0.1", port);
  // The port must accept connections before the test asks who holds it, or the owner list could
  // still be empty.
  EXPECT_TRUE(rig::wait_port("127.0.0.1", port));
  return peer;
}

// One expected entry of an owners list. self is false throughout, since the holders here are child
// processes and not the test program.
json owner(uint32_t pid, const std::string& name, const std::string& path, bool core) {
  return json{{"core", core}, {"name", name}, {"path", path}, {"pid", pid}, {"self", false}};
}

TEST_F(CoreTest, AForeignListenerOnTheMixedPortIsNamedThenEndedAndTheCoreComesBack) {
  auto foreign = foreign_listener(kMixedPort);
  ASSERT_TRUE(foreign);
  MIXED_PORT_CONFLICT = true;  // as the set-up found it
  // No core has been started in this test, so corePid is null and the listener is the sole owner.
  json report = find_port_owner(kMixedPort);
  EXPECT_EQ(report, (json{{"busy", true},
                          {"corePid", nullptr},
                          {"owners", {owner(foreign->pid(), "microsocks", "/usr/bin/microsocks", false)}},
                          {"port", kMixedPort},
                          {"selfPid", os::current_pid()}}));
  // Position 0 is the opening brace, so position 1 means that busy is the first key printed.
  EXPECT_EQ(json_compact(report).find("\"busy\""), 1u) << "keys in ascending order";

  json r = port_release(kMixedPort);
  EXPECT_EQ(r["kill"], json({foreign->pid()}));
  EXPECT_EQ(r["fail"], json::array());
  EXPECT_EQ(r["freed"], true);
  EXPECT_EQ(r["still"], json::array());
  EXPECT_EQ(r["port"], kMixedPort);
  // Empty although the core holds the port by the end of this test: after describes the port
  // between the kill and the restart.
  EXPECT_EQ(r["after"]["owners"], json::array());
  EXPECT_TRUE(foreign->exited());
  // Set by hand above, so a false value here can only come from the release.
  EXPECT_FALSE(MIXED_PORT_CONFLICT);
  auto core = core_child_pid();
  ASSERT_TRUE(core && core_alive());
  EXPECT_TRUE(logged(fmt::format("[端口] 结束占用的 PID {} → 成功", foreign->pid())));
  EXPECT_TRUE(logged(fmt::format("[端口] 已释放并重启内核 PID {}", *core)));
  EXPECT_EQ(find_port_owner(kMixedPort)["owners"],
            json({owner(*core, core_exe_name(), os::path_text(*find_core_exe()), true)}));
}

TEST_F(CoreTest, TheProgramsOwnCoreIsNeverEnded) {
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  for (uint16_t port : {kMixedPort, kControllerPort}) {
    SCOPED_TRACE(port);
    json report = find_port_owner(port);
    EXPECT_EQ(report["corePid"], *pid);
    // Fatal, since the lines below index the first owner.
    ASSERT_EQ(report["owners"].size(), 1u);
    EXPECT_EQ(report["owners"][0]["core"], true);
    EXPECT_EQ(report["owners"][0]["pid"], *pid);
    json r = port_release(port);
    EXPECT_EQ(r["kill"], json::array());
    // A port held by our own core counts as freed, and the core is not listed under still.
    EXPECT_EQ(r["freed"], true);
    EXPECT_EQ(r["still"], json::array());
  }
  // Nothing was killed and the core runs: it is not restarted.
  EXPECT_EQ(core_child_pid(), std::optional(*pid));
  // This is the beginning of the line that is logged with a PID, so it catches the ending of any
  // process.
  EXPECT_FALSE(logged("[端口] 结束占用"));
}

TEST_F(CoreTest, ListenersOnPortsThatAreNotOursAreLeftAlone) {
  // 20081 lies one above the last bandwidth port, 20080, and so tests the upper edge with a real
  // listener.
  for (uint16_t port : {uint16_t{7890}, uint16_t{20081}}) {
    SCOPED_TRACE(port);
    auto foreign = foreign_listener(port);
    ASSERT_TRUE(foreign);
    json r = port_release(port);
    EXPECT_EQ(r["kill"], json::array());
    EXPECT_EQ(r["fail"], json::array());
    EXPECT_EQ(r["freed"], false);
    EXPECT_EQ(r["still"], json({owner(foreign->pid(), "microsocks", "/usr/bin/microsocks", false)}));
    EXPECT_FALSE(foreign->exited());
  }
  EXPECT_FALSE(logged("[端口] 结束占用"));
  EXPECT_FALSE(core_alive()) << "no core is started for a port that is not ours";
  // Both edges of the bandwidth range are covered: 20001 and 20080 are ours, 20000 and 20081 are
  // not. Port 0 is refused too.
  struct {
    uint16_t port;
    bool ours;
  } ports[] = {{17890, true},  {19090, true},  {20001, true}, {20080, true},
               {20000, false}, {20081, false}, {7890, false}, {0, false}};
  for (auto p : ports) EXPECT_EQ(port_is_ours(p.port), p.ours) << p.port;
}

TEST_F(CoreTest, AFreePortWithTheCoreStoppedBuildsAndStartsIt) {
  MIXED_PORT_CONFLICT = true;
  // With nobody to end, the release still clears the conflict flag and starts the core.
  json r = port_release(kMixedPort);
  EXPECT_EQ(r["kill"], json::array());
  EXPECT_EQ(r["freed"], true);
  EXPECT_EQ(r["after"]["busy"], false);
  EXPECT_FALSE(MIXED_PORT_CONFLICT);
  EXPECT_TRUE(core_alive());
  // A running process need not listen yet, so the port is tried in steps of 100 ms for up to 3 s.
  EXPECT_TRUE(test::wait_until([] { return rig::wait_port("127.0.0.1", kMixedPort, 100ms); }, 3s));
}

// Per-node bandwidth listeners: nodes A and B are SOCKS5 servers that leave from their own
// addresses, C is a node nobody answers for.
class BandwidthNodes : public CoreTest {
 protected:
  // The order matters: the nodes must run before the subscription is written, because their ports
  // go into its text, and the service file must name the origin before the core and the
  // measurements start.
  void SetUp() override {
    CoreTest::SetUp();
    origin = std::move(*testpeers::Origin::start("127.0.0.1"));
    a = std::move(*rig::start_microsocks("127.0.0.2", "127.0.0.2"));
    b = std::move(*rig::start_microsocks("127.0.0.3", "127.0.0.3"));
    // The doubled braces are fmt's escape for single ones. A stands first in group P, so traffic
    // that follows MATCH,P leaves through A.
    use_subscription(env, fmt::format(R"(proxies:
  - {{name: A, type: socks5, server: 127.0.0.2, port: {}}}
  - {{name: B, type: socks5, server: 127.0.0.3, port: {}}}
  - {{name: C, type: socks5, server: 127.0.0.4, port: {}}}
proxy-groups:
  - {{name: P, type: select, proxies: [A, B, C]}}
rules:
  - MATCH,P
)",
                                      a->port(), b->port(), rig::free_port("127.0.0.4")));
    std::string host = fmt::format("127.0.0.1:{}", origin->port());
    // Both speed test hosts point at the local origin, so the main and the alternative source stay
    // on this machine.
    service = std::make_unique<net_test::ServiceFile>(
        env, json{{"speedtest_host", host}, {"speedtest_alt_host", host}});
    ASSERT_TRUE(start_core());
  }
  // The address a request through the listener on port leaves from, as the origin sees it.
  std::string exit_through(uint16_t port) const {
    // A failure comes back as text instead of an address, so the comparison in the caller shows
    // its cause.
    rig::HttpOptions o;
    o.proxy = fmt::format("http://127.0.0.1:{}", port);
    o.timeout_ms = 3000;
    auto r = rig::http(origin->url("/line/?fields=query"), o);
    return r.status == 200 ? r.body : "error: " + r.error;
  }
  static size_t listener_count() {
    // The list is shared state behind its own mutex, so even a plain size is read under the lock.
    std::lock_guard lk(BW_TEST_LISTENERS.mu);
    return BW_TEST_LISTENERS.value.size();
  }
  static bool open(uint16_t port) { return rig::wait_port("127.0.0.1", port, 300ms); }
  // Members are destroyed in reverse order: the service setting is put back first, then the nodes
  // go, and the origin last.
  std::unique_ptr<testpeers::Origin> origin;
  std::unique_ptr<rig::Peer> a, b;
  std::unique_ptr<net_test::ServiceFile> service;
};

TEST_F(BandwidthNodes, ListenersPinnedToTheirNodesMeasureAndAreReleased) {
  auto ports = bw_node_prepare({"A", "B", "C"});
  ASSERT_TRUE(ports) << ports.error();
  ASSERT_EQ(ports->size(), 3u);
  uint64_t run = (*ports)[0]["run"];
  // Ports are given by position from 20001, so the third name gets 20003. All entries of one call
  // carry the same run number. C gets a listener even though its server is dead.
  EXPECT_EQ((*ports)[2], (json{{"name", "C"}, {"port", 20003}, {"run", run}}));
  EXPECT_TRUE(logged("[bw] 已开 3 个测速端口"));
  EXPECT_EQ(exit_through(20001), "127.0.0.2\n");
  // This is the check that proves the pinning: an unpinned listener would follow group P to A and
  // show 127.0.0.2.
  EXPECT_EQ(exit_through(20002), "127.0.0.3\n");

  EXPECT_GT(bw_node_test(20001), 0u);
  // 2097152 bytes are 2 MiB. The text stops before the time taken, which differs from run to run.
  EXPECT_TRUE(logged("[bw] 端口 20001 → 2097152 字节 / "));
  // A dead node is no error for the caller: it measures 0 and the reason goes to the log.
  EXPECT_EQ(bw_node_test(20003), 0u);
  EXPECT_TRUE(logged("[bw] 端口 20003 源不可用："));
  EXPECT_EQ(bw_node_test(0), 0u);

  // Any build while the listeners exist keeps them.
  EXPECT_EQ(apply_config().value_or(""), "已热重载配置");
  EXPECT_EQ(exit_through(20002), "127.0.0.3\n");

  // Without a run number the release applies to whichever run is current.
  EXPECT_EQ(bw_node_finish(std::nullopt).value_or(""), "已释放测速端口");
  EXPECT_TRUE(logged("[bw] 测速端口已释放"));
  EXPECT_EQ(listener_count(), 0u);
  EXPECT_FALSE(open(20001));
  // The release must reach the list in memory, the open socket and the file, hence three checks.
  EXPECT_FALSE(parse_yaml(env.read("config.yaml"))->get("listeners"));
}

TEST_F(BandwidthNodes, EightyNamesAtMostAndTheListStaysOnARefusal) {
  // Repeated names are not merged: each of the 80 gets its own port, the last being 20001 + 79 =
  // 20080.
  std::vector<std::string> eighty(80, "A");
  auto full = bw_node_prepare(eighty);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->back()["port"], 20080);
  EXPECT_TRUE(open(20080));

  auto more = bw_node_prepare(std::vector<std::string>(81, "B"));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "一次最多测 80 个节点");
  EXPECT_EQ(bw_node_prepare({}).error(), "没有要测速的节点");
  EXPECT_EQ(listener_count(), 80u);
  // The refused call asked for B. A's address here shows that it did not replace the listeners of
  // the first run.
  EXPECT_EQ(exit_through(20080), "127.0.0.2\n");
}

// The second prepare replaces the first list and reuses 20001, now for B. The run number is what
// keeps a late finish of the first run from closing it.
TEST_F(BandwidthNodes, AStaleFinishKeepsTheNewerRunsListeners) {
  auto older = bw_node_prepare({"A", "B"});
  auto newer = bw_node_prepare({"B"});
  ASSERT_TRUE(older && newer);
  uint64_t old_run = (*older)[0]["run"], new_run = (*newer)[0]["run"];
  EXPECT_NE(old_run, new_run);
  // Only the older run had a second listener, so its port must be closed by now.
  EXPECT_FALSE(open(20002));

  // The answer is the same as for a real release, so only the count and the exit address below
  // show that nothing was released.
  EXPECT_EQ(bw_node_finish(old_run).value_or(""), "已释放测速端口");
  EXPECT_EQ(listener_count(), 1u);
  EXPECT_EQ(exit_through(20001), "127.0.0.3\n");

  EXPECT_EQ(bw_node_finish(new_run).value_or(""), "已释放测速端口");
  EXPECT_EQ(listener_count(), 0u);
  EXPECT_FALSE(open(20001));
}

// Both halves end with an empty list and a file without listeners: after a refused reload by
// rollback, after a stopped core despite the error.
TEST_F(BandwidthNodes, ARefusingCoreRollsBackAndAStoppedCoreFailsTheRelease) {
  switches({{"refuse_reload_listeners", true}});
  auto r = bw_node_prepare({"A"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "内核不接受测速端口配置：HTTP status 400 Bad Request: listeners refused by test switch");
  EXPECT_TRUE(
      logged("[bw] 内核拒绝测速配置，已回滚：HTTP status 400 Bad Request: listeners refused by test switch"));
  EXPECT_EQ(listener_count(), 0u);
  EXPECT_FALSE(parse_yaml(env.read("config.yaml"))->get("listeners"));
  EXPECT_FALSE(open(20001));
  // The mixed port follows group P to its first node, A.
  EXPECT_EQ(exit_through(kMixedPort), "127.0.0.2\n") << "the core runs on";

  // An empty object lifts the refusal, so the next prepare works and leaves something to release.
  switches(json::object());
  ASSERT_TRUE(bw_node_prepare({"A"}));
  stop_core();
  auto release = bw_node_finish(std::nullopt);
  ASSERT_FALSE(release);
  // Only the beginning is compared, since the rest carries the reason the core could not be
  // reached.
  EXPECT_TRUE(release.error().starts_with("释放测速端口失败：")) << release.error();
  EXPECT_EQ(listener_count(), 0u);
  EXPECT_FALSE(parse_yaml(env.read("config.yaml"))->get("listeners"));
}

}  // namespace
}  // namespace qv::core
