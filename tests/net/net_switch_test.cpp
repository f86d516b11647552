// LAN sharing, TUN with the core stopped, the UWP loopback exemptions over a scripted tool runner,
// lan_ip in private network namespaces, and network repair over scripted tool outputs (in a private
// copy of this program, since repair ends every core under the core folder).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/core_exe.h"
#include "core/core_fixture.h"
#include "core/net_repair.h"
#include "core/netswitch.h"
#include "core/sysproxy.h"
#include "net/net_fixture.h"
#include "net/proxy_fixture.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/socket.h"
#include "shell/settings.h"

namespace qv::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net_test::script_tools;
using net_test::tool_runs;

// Runs the network switches and the repair against scripted tools and checks the answer text, the
// stored setting, the written configuration and the exact command lines. The table cases make a
// fresh TestEnv each and script the tools only after it exists, because the scripts and the tool
// log live in the state folder. script_tools also empties that log, so tool_runs shows the runs of
// one case alone. lan_ip and net_repair depend on the machine's routes and processes, so their
// tests first set up a closed-off place and skip or stop when they cannot get one.
const char* const kFamilies[] = {
    "Microsoft.MicrosoftEdge_8wekyb3d8bbwe",      "Microsoft.WindowsStore_8wekyb3d8bbwe",
    "Microsoft.MicrosoftOfficeHub_8wekyb3d8bbwe", "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
    "Microsoft.ZuneMusic_8wekyb3d8bbwe",          "Microsoft.ZuneVideo_8wekyb3d8bbwe",
    "Microsoft.SkypeApp_kzf8qxf38zg5c",           "Microsoft.YourPhone_8wekyb3d8bbwe",
};

// A negative code stands for a tool that cannot be found, any other is its exit code. A list with
// a single code serves all eight runs.
json exits(std::initializer_list<int> codes) {
  json out = json::array();
  for (int c : codes) out.push_back(c < 0 ? json{{"missing", true}} : json{{"exit", c}});
  return out;
}

TEST(UwpLoopback, CountsTheToolRunsThatSucceed) {
  const std::string refused = "放行失败：CheckNetIsolation 需要管理员权限，请右键「以管理员身份运行」后重试";
  // Both directions share this refusal, which comes only when not one run succeeds. In the first
  // case the codes 0, 1, 0, -1, 5, 0, 1, 1 hold three zeros, so the answer says 3, and that
  // partial success is enough to change the setting.
  struct Case {
    const char* what;
    bool enable, before;
    json answers;
    std::string answer;  // the error text when the setting must not change
    bool after;
  } cases[] = {
      {"3 of 8 granted", true, false, exits({0, 1, 0, -1, 5, 0, 1, 1}),
       "已放行 3 个 UWP 应用，重启应用后生效", true},
      {"none granted", true, false, exits({1, 1, 1, 1, -1, 1, 1, 1}), refused, false},
      {"all 8 revoked", false, true, exits({0}), "已取消 8 个 UWP 应用", false},
      {"none revoked", false, true, exits({-1}), refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TestEnv env;
    shell::set_setting("uwp_loopback", c.before);
    script_tools({{"checknetisolation.exe", c.answers}});
    auto r = uwp_set(c.enable);
    // Value and error are compared through one expression, so the line below checks separately
    // which of the two it was.
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    EXPECT_EQ(r.has_value(), c.answer != refused);
    EXPECT_EQ(uwp_get(), c.after);
    auto runs = tool_runs();
    // All eight apps are tried even when earlier runs fail or the tool is missing.
    ASSERT_EQ(runs.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(runs[i]["tool"], "CheckNetIsolation.exe");
      // The index ties the order of the runs to the order of kFamilies, so the table must keep the
      // program's order.
      EXPECT_EQ(runs[i]["args"],
                json({"LoopbackExempt", c.enable ? "-a" : "-d", std::string("-n=") + kFamilies[i]}));
    }
  }
}

// Adds nothing to CoreTest. The suite name states the condition: no test here starts the core, so
// the switches only save and build.
class SwitchesCoreStopped : public test::CoreTest {};

TEST_F(SwitchesCoreStopped, LanAndTunOffApplyAndKeepTheirSetting) {
  auto lan = lan_set(true);
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(*lan, "局域网代理已开启 · 配置已保存（内核未运行）");
  EXPECT_TRUE(shell::get_bool_setting("allow_lan"));
  auto cfg = parse_yaml(env.read("config.yaml"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->get("allow-lan")->as_bool(), std::optional(true));
  // An asterisk makes the core listen on every address. Switching off drops the key altogether, as
  // the check after lan_set(false) shows.
  EXPECT_EQ(*cfg->get("bind-address")->as_text(), "*");
  EXPECT_EQ(lan_set(false).value_or(""), "局域网代理已关闭 · 配置已保存（内核未运行）");
  EXPECT_FALSE(parse_yaml(env.read("config.yaml"))->get("bind-address"));

  // The setting is on beforehand, so that switching off has something to change.
  shell::set_setting("tun", true);
  EXPECT_EQ(tun_set(false).value_or(""), "TUN 已关闭 · 配置已保存（内核未运行）");
  EXPECT_FALSE(shell::get_bool_setting("tun"));

  // A build that fails: the error as apply_config gives it, and the new value stays.
  test::use_subscription(env, "proxies: [unclosed\n");
  // The open bracket in the subscription makes the YAML parser fail, so the build stops before a
  // new configuration exists.
  auto broken = lan_set(true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("订阅配置解析失败：")) << broken.error();
  EXPECT_TRUE(shell::get_bool_setting("allow_lan"));
  shell::set_setting("tun", true);
  auto off = tun_set(false);
  ASSERT_FALSE(off);
  // Switching off passes on the bare build error, while switching TUN on puts its own words in
  // front.
  EXPECT_EQ(off.error(), broken.error());
  // Switching off holds even though the build failed. Switching on is the other way round and goes
  // back to the old value.
  EXPECT_FALSE(shell::get_bool_setting("tun"));
}

TEST_F(SwitchesCoreStopped, TunOnNeedsTheDriverAndKeepsTheOldValueWhenTheBuildFails) {
  shell::set_setting("tun", false);
  auto missing = tun_set(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "缺少 wintun.dll，无法启用 TUN。把 wintun.dll 放到内核目录或系统目录后重试");
  EXPECT_FALSE(shell::get_bool_setting("tun"));
  // The driver is looked for before the build, so a refusal leaves no configuration file behind.
  EXPECT_FALSE(fs::exists(env.data() / "config.yaml"));

  net_test::install_wintun();
  // With the core stopped the new file waits for the next start; nothing is started.
  EXPECT_EQ(tun_set(true).value_or(""), "TUN 已开启");
  EXPECT_TRUE(shell::get_bool_setting("tun"));
  EXPECT_FALSE(core_alive());
  auto cfg = parse_yaml(env.read("config.yaml"));
  ASSERT_TRUE(cfg && cfg->get("tun"));
  EXPECT_EQ(cfg->get("tun")->get("enable")->as_bool(), std::optional(true));

  test::use_subscription(env, "proxies: [unclosed\n");
  // Both old values are tried: with false alone, a restored setting could not be told from one
  // that is simply forced off.
  for (bool before : {false, true}) {
    shell::set_setting("tun", before);
    auto r = tun_set(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("生成配置失败：订阅配置解析失败：")) << r.error();
    EXPECT_EQ(shell::get_bool_setting("tun"), before);
  }
}

// lan_ip runs in a probe program inside a private network namespace, where a route can be made up
// without touching the machine's network.
std::optional<std::string> lan_ip_in_namespace(const std::string& setup) {
  // A trial run finds out whether this machine allows user and network namespaces at all. Null
  // means that the test cannot run here; a failure of the probe itself comes back as text and
  // fails the comparison.
  auto ok = os::run_captured("/usr/bin/unshare", {"-rn", "true"}, 10s);
  if (!ok || ok->exit_code != 0) return std::nullopt;
  // sh takes the argument after the script as $0, so exec replaces the shell with the probe. A new
  // namespace starts with loopback down, hence the first command. setup stands directly before
  // exec and must therefore be empty or end with &&.
  std::string script = "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up && " + setup + " exec \"$0\"";
  auto run = os::run_captured("/usr/bin/unshare", {"-rn", "sh", "-c", script, NET_PROBE}, 10s);
  if (!run || run->exit_code != 0) return "probe failed: " + (run ? run->err : run.error());
  return std::string(trim(run->out));
}

TEST(LanIp, TheDefaultRoutesAddressOrLoopback) {
  // With no setup there is no default route, which is the case for the loopback fallback.
  auto none = lan_ip_in_namespace("");
  if (!none) GTEST_SKIP() << "no private network namespaces here";
  EXPECT_EQ(*none, "127.0.0.1");
  EXPECT_EQ(
      lan_ip_in_namespace("ip addr add 10.9.8.7/24 dev lo && ip route add default dev lo src 10.9.8.7 &&"),
      "10.9.8.7");
  // Wherever this runs: a bare IPv4 address, never the unspecified one.
  std::string here = lan_ip();
  EXPECT_EQ(os::ip_family(here), 4) << here;
  EXPECT_NE(here, "0.0.0.0");
}

// Repair ends every core under the core folder: it runs only in the private copy.
TEST(NetRepair, RunsBesideAPrivateCoreFolder) {
  qv::test::TestEnv env;
  // An empty string means that the inner tests passed; anything else is shown by the failed
  // comparison.
  EXPECT_EQ(qv::test::run_in_private_copy(env, "NetRepairInner.*"), "");
}

class NetRepairInner : public testing::Test {
 protected:
  void SetUp() override {
    // In a normal run the inner tests are skipped here, before their bodies could end any core.
    if (!qv::test::in_private_copy()) GTEST_SKIP() << "runs inside NetRepair only";
    auto exe = find_core_exe();
    ASSERT_TRUE(exe);
    fs::path bin = fs::canonical(os::executable_path().parent_path());
    // The paths are made canonical so that a symbolic link cannot hide that both are the same
    // folder. A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(bin, fs::canonical(QV_RUNTIME_DIR)) << "never beside the shared core folder";
    ASSERT_EQ(exe->parent_path().parent_path(), bin);
  }
};

TEST_F(NetRepairInner, SixLinesAndTheVerdictFollowTheTools) {
  // The text must match the program's to the letter. An adapter that cannot be disabled is
  // swallowed by the catch and left out of the printed number.
  const std::string disable =
      "$n=0; Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription -match "
      "'wintun|TAP-|TUN|mihomo|Clash|sing-box|WireGuard' } | ForEach-Object { try { Disable-NetAdapter -Name "
      "$_.Name -Confirm:$false -ErrorAction Stop; $n++ } catch {} }; Write-Output $n";
  // Unlike the first script this one counts only adapters that are still up, so disabled ones do
  // not spoil the verdict.
  const std::string count =
      "$c=(Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'Up' -and "
      "$_.InterfaceDescription -match 'wintun|TAP-|TUN|mihomo|Clash|sing-box|WireGuard' } | "
      "Measure-Object).Count; "
      "Write-Output $c";
  const char* clean = "网络环境已恢复到干净状态，现在可以正常开启任何代理软件";
  const char* restart = "部分项目未能完全清理，建议重启电脑后再试一次";
  struct Case {
    const char* what;
    // Either one answer for both PowerShell runs or a list: first the number disabled, then the
    // number still up. With 2 and 2 the verdict reports two left; with 3 and 0 it passes. White
    // space around a number is ignored.
    json powershell;
    const char *disabled, *verdict;
    bool ok;
  } cases[] = {
      {"PowerShell missing",
       {{"missing", true}},
       "已处理虚拟网卡（禁用 0 个）",
       "无法校验虚拟网卡状态",
       false},
      {"2 then 2", json::array({{{"out", "2\r\n"}}, {{"out", " 2 "}}}), "已处理虚拟网卡（禁用 2 个）",
       "仍有 2 个虚拟网卡处于启用状态", false},
      {"3 then 0", json::array({{{"out", "3\r\n"}}, {{"out", "0\r\n"}}}), "已处理虚拟网卡（禁用 3 个）",
       "校验通过：没有残留的虚拟网卡", true},
      {"a check that printed no count",
       json::array({{{"out", ""}}, {{"out", "", "err", "Get-NetAdapter: not found"}}}),
       "已处理虚拟网卡（禁用 0 个）", "无法校验虚拟网卡状态", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TestEnv env;
    script_tools({{"powershell", c.powershell}});
    json r = net_repair();
    EXPECT_EQ(r["steps"], json({"已停止内核并清理残留进程", "系统代理未被本程序占用，无需还原", c.disabled,
                                "已清理 fake-ip 网段残留路由", "已刷新 DNS 缓存", c.verdict}));
    // ok follows the last check. Output without a number counts as 0 disabled, but in the check it
    // means unknown and not 0 left, so the result is not ok.
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["hint"], c.ok ? clean : restart);
    EXPECT_EQ(r.size(), 3u);

    auto runs = tool_runs();
    // Six steps but four tool runs: stopping the core and looking at the proxy start none. The
    // count comes last so that it sees the effect of the disabling.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], json({{"tool", "powershell"},
                             {"args", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", disable}}}));
    EXPECT_EQ(runs[1], json({{"tool", "cmd"},
                             {"args",
                              {"/C",
                               "route delete 198.18.0.0 mask 255.255.0.0 >nul 2>&1 & route delete "
                               "198.19.0.0 mask 255.255.0.0 >nul 2>&1 & echo ok"}}}));
    EXPECT_EQ(runs[2], json({{"tool", "ipconfig"}, {"args", {"/flushdns"}}}));
    EXPECT_EQ(runs[3], json({{"tool", "powershell"},
                             {"args", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", count}}}));
    // The whole file is compared: the change is announced once even when the proxy settings were
    // not ours to restore.
    EXPECT_EQ(qv::test::slurp(os::os_state_dir() / "inet.log"), "settings_changed\nrefresh\n");
  }
}

TEST_F(NetRepairInner, StopsTheCoreEndsLeftoversAndRestoresTheProxy) {
  qv::test::TestEnv env;
  auto exe = find_core_exe();
  // Gives each core a home and ports of its own, so that the two can run side by side. The
  // configuration is written as JSON, which YAML parsers accept.
  auto core_on_free_ports = [&](const std::string& tag) {
    fs::path home = env.root() / tag;
    fs::create_directories(home);
    // Port 0 lets the system choose. The listener is a temporary and closes at the end of the
    // statement, which leaves the port free for the core.
    auto port = [] { return os::Listener::bind("127.0.0.1", 0)->port(); };
    std::ofstream(home / "config.yaml")
        << fmt::format(R"({{"mixed-port": {}, "external-controller": "127.0.0.1:{}"}})", port(), port());
    return home;
  };
  fs::path held_home = core_on_free_ports("held");
  // Started through the program's own function, so the program knows this core as its child.
  auto held = spawn_core_process(*exe, held_home / "config.yaml", held_home);
  ASSERT_TRUE(held) << held.error();
  // Started behind the program's back from the same executable, so repair has to find it by
  // looking at the running processes.
  auto leftover = os::spawn_hidden(*exe, {"-f", (core_on_free_ports("leftover") / "config.yaml").string(),
                                          "-d", (env.root() / "leftover").string()});
  ASSERT_TRUE(leftover) << leftover.error();
  // Time enough for a core that dislikes its configuration to exit, which the two checks below
  // would then show.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(core_alive());
  ASSERT_FALSE(leftover->try_wait());
  // The system proxy points at us, with the user's own settings backed up.
  test_fixture::set_registry({1, "127.0.0.1:17890", "<local>"});
  // The backup differs from the registry in both server and exceptions, so the final comparison
  // proves that it was really written back.
  env.write("proxy_backup.json", test_fixture::backup_text({1, "10.0.0.1:3128", "corp"}));

  json r = net_repair();
  EXPECT_EQ(r["steps"][0], "已停止内核并清理残留进程");
  EXPECT_EQ(r["steps"][1], "已还原系统代理设置");
  EXPECT_FALSE(core_child_pid());
  EXPECT_FALSE(CORE_RUNNING);
  // The end of the process is waited for up to 2 s, because it need not be seen at the moment
  // net_repair returns.
  EXPECT_TRUE(leftover->wait_for(2s));
  // No image path for this PID means that the process is gone, not merely forgotten by the
  // program.
  EXPECT_TRUE(os::process_image_path(*held) == std::nullopt);
  EXPECT_NE(env.read("app.log").find(fmt::format("[core] 结束遗留内核 PID {}", leftover->pid())),
            std::string::npos);
  EXPECT_EQ(read_proxy_settings(), (ProxySettings{1, "10.0.0.1:3128", "corp"}));
}

}  // namespace
}  // namespace qv::core
