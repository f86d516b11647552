// The system proxy on the registry stand-in: switch-over with its one-time backup, restore, heal with
// real local ports, the exit fallback and the proxy the program's own requests follow.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/test_env.h"
#include "core/sysproxy.h"
#include "core/traffic.h"
#include "main/commands.h"
#include "net/proxy_fixture.h"
#include "os/paths.h"
#include "os/registry.h"
#include "subs/ip_probe.h"

namespace qv::core {

namespace {

using test::TestEnv;
using test_fixture::backup_text;
using test_fixture::set_registry;

constexpr std::string_view kKey = kInternetSettingsKey;
// The address a switch-on writes to ProxyServer, so a registry value naming it counts as the
// program's own proxy. The port, 17890, is what the later tests match on.
const std::string OURS = "127.0.0.1:17890";
const std::string USER = "10.0.0.9:3128";
const std::string USER_BYPASS = "corp.local;<local>";
// The exception list that a switch-on writes to ProxyOverride, replacing whatever the user had
// there.
const std::string BYPASS(PROXY_BYPASS_LIST);

// Reads the three values one by one from the registry layer instead of through
// read_proxy_settings, so the checks don't lean on the code being tested. An absent string comes
// back as "<missing>", which keeps it apart from one that is present but empty. An absent
// ProxyEnable can't be told from 0.
ProxySettings registry() {
  return {os::registry_get_dword(kKey, "ProxyEnable").value_or(0),
          os::registry_get_string(kKey, "ProxyServer").value_or("<missing>"),
          os::registry_get_string(kKey, "ProxyOverride").value_or("<missing>")};
}

// Switches on a fault by editing the registry's JSON store on disk. The store is read first and
// written back whole, so values set earlier stay in place. Call it after set_registry: once
// "write" is set, later registry writes fail. The fault lasts until the store is removed, as
// clean_slate does.
void set_fault(const char* which) {
  json store = json_parse_or_discarded(test::slurp(os::os_state_dir() / "registry.json"));
  store["$faults"][which] = true;
  std::ofstream(os::os_state_dir() / "registry.json") << store.dump();
}

std::string log_text(const TestEnv& env) { return env.read("app.log"); }

// Empties the data directory and the registry store between the rows of a table.
void clean_slate(const TestEnv& env) {
  // The data directory holds proxy_backup.json and app.log, so a row can't pick up an earlier
  // row's backup or find its messages in the log.
  std::filesystem::remove_all(env.data());
  std::filesystem::remove_all(os::os_state_dir());
}

// Each row sets the registry and perhaps a backup file, runs one restore, then compares the
// answer, the registry and the fate of the backup.
TEST(RestoreSystemProxy, TableOverBackupAndRegistryStates) {
  const std::string user_on = backup_text({1, USER, USER_BYPASS});
  const std::string user_off_with_server = backup_text({0, USER, USER_BYPASS});
  const std::string user_off_empty = backup_text({0, "", ""});
  struct Case {
    const char* what;
    // Empty means that no backup file is written at all, which differs from a file with unusable
    // contents such as "[]".
    std::optional<std::string> backup;
    ProxySettings before;
    bool answer;
    ProxySettings after;
  };
  const ProxySettings other{1, "10.9.9.9:8888", "x"};
  const std::vector<Case> cases = {
      {"no backup, ours on: switched off, bypass kept", std::nullopt, {1, OURS, BYPASS}, true, {0, "", BYPASS}},
      {"no backup, ours in a list", std::nullopt, {1, "http=127.0.0.1:17890;https=127.0.0.1:17890", BYPASS},
       true, {0, "", BYPASS}},
      {"no backup, ours but off: untouched", std::nullopt, {0, OURS, BYPASS}, false, {0, OURS, BYPASS}},
      {"no backup, ours with enable 2: untouched", std::nullopt, {2, OURS, BYPASS}, false, {2, OURS, BYPASS}},
      {"no backup, the user's own proxy", std::nullopt, {1, USER, USER_BYPASS}, false, {1, USER, USER_BYPASS}},
      {"backup, ours on", user_on, {1, OURS, BYPASS}, true, {1, USER, USER_BYPASS}},
      {"backup, ours off", user_on, {0, OURS, BYPASS}, true, {1, USER, USER_BYPASS}},
      {"backup, another program's proxy on: skipped", user_on, other, false, other},
      {"backup, another program's server with enable 2", user_on, {2, "10.9.9.9:8888", "x"}, true,
       {1, USER, USER_BYPASS}},
      {"backup, on with an empty server counts as another program's", user_on, {1, "", BYPASS}, false,
       {1, "", BYPASS}},
      {"backup off with the user's server: the server comes back", user_off_with_server, {1, OURS, BYPASS}, true,
       {0, USER, USER_BYPASS}},
      {"backup off and empty: ours emptied, bypass kept", user_off_empty, {1, OURS, BYPASS}, true,
       {0, "", BYPASS}},
      {"backup an empty array", "[]", {1, OURS, BYPASS}, true, {0, "", BYPASS}},
      {"backup a bare number", "5", {1, OURS, BYPASS}, true, {0, "", BYPASS}},
      {"backup missing a key", R"({"enable":1,"server":"10.0.0.9:3128"})", {1, OURS, BYPASS}, true,
       {0, "", BYPASS}},
      {"backup with a negative enable", R"({"enable":-1,"server":"a:1","override":""})", {1, OURS, BYPASS}, true,
       {0, "", BYPASS}},
      {"backup not JSON, another program's proxy", "{oops", other, false, other},
      {"backup with extra members", R"({"x":1,"enable":1,"server":"10.0.0.9:3128","override":"o"})",
       {1, OURS, BYPASS}, true, {1, USER, "o"}},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean_slate(env);
    set_registry(c.before);
    if (c.backup) env.write("proxy_backup.json", *c.backup);
    EXPECT_EQ(restore_system_proxy(), c.answer);
    EXPECT_EQ(registry(), c.after);
    // The backup is gone after every row, also where the restore was skipped, so an outdated one
    // can't be applied by a later run.
    EXPECT_FALSE(std::filesystem::exists(proxy_backup_path()));
  }
}

TEST(RestoreSystemProxy, LogsTheCheckAndTheOutcome) {
  TestEnv env;
  set_registry({1, OURS, BYPASS});
  env.write("proxy_backup.json", backup_text({1, USER, USER_BYPASS}));
  ASSERT_TRUE(restore_system_proxy());
  std::string log = log_text(env);
  EXPECT_NE(log.find("] [sysproxy] 检查 backup=true enable=1 server='127.0.0.1:17890' ours=true\n"),
            std::string::npos);
  EXPECT_NE(log.find("] [sysproxy] 已还原 enable=1 server=10.0.0.9:3128\n"), std::string::npos);
  // The whole file is compared, so one restore announces itself exactly once, with
  // settings_changed before refresh, however many values it wrote.
  EXPECT_EQ(test::slurp(os::os_state_dir() / "inet.log"), "settings_changed\nrefresh\n");

  // Enabled and not ours, so the restore declines although a good backup exists, and says why in
  // the log.
  set_registry({1, "10.9.9.9:8888", ""});
  env.write("proxy_backup.json", backup_text({1, USER, USER_BYPASS}));
  ASSERT_FALSE(restore_system_proxy());
  EXPECT_NE(log_text(env).find("] [sysproxy] 系统代理已被其他程序改写，跳过还原\n"), std::string::npos);
}

// Covers a full round: on, on again, off. The second switch-on is the delicate one, because by
// then the registry holds our own address.
TEST(SysProxySet, SwitchOnKeepsTheFirstBackupAndSwitchOffRestoresIt) {
  TestEnv env;
  set_registry({1, USER, USER_BYPASS});
  ASSERT_EQ(sys_proxy_set(true), true);
  EXPECT_EQ(registry(), (ProxySettings{1, OURS, BYPASS}));
  // Compared as literal text to pin the file's format: key order, two-space indent and no newline
  // at the end.
  EXPECT_EQ(env.read("proxy_backup.json"),
            "{\n  \"enable\": 1,\n  \"server\": \"10.0.0.9:3128\",\n  \"override\": \"corp.local;<local>\"\n}");
  EXPECT_TRUE(sys_proxy_get());

  ASSERT_EQ(sys_proxy_set(true), true);
  EXPECT_EQ(env.read("proxy_backup.json"), backup_text({1, USER, USER_BYPASS}));

  // The value answered is the new state, so false here means switched off. A failure would carry
  // an error and not compare equal to false.
  ASSERT_EQ(sys_proxy_set(false), false);
  EXPECT_EQ(registry(), (ProxySettings{1, USER, USER_BYPASS}));
  EXPECT_FALSE(std::filesystem::exists(proxy_backup_path()));
  std::string log = log_text(env);
  EXPECT_NE(log.find("] [sysproxy] 已备份原始设置 enable=1 server=10.0.0.9:3128\n"), std::string::npos);
  // The first and the last occurrence are at the same position, so the message was logged once for
  // two switch-ons.
  EXPECT_EQ(log.find("已备份原始设置"), log.rfind("已备份原始设置"));
  EXPECT_NE(log.find("] [sysproxy] 开启\n"), std::string::npos);
  EXPECT_NE(log.find("] [sysproxy] 关闭并还原\n"), std::string::npos);
}

// What a switch changes besides the registry: the traffic bases (switch-on only), the exit-IP caches
// and the refresher's wake-up flag.
TEST(SysProxySet, ResetsTheTrafficBaseAndTheExitIpCaches) {
  TestEnv env;
  set_registry({0, "", ""});
  // The totals are globals. Distinct values for up and down would expose a mix-up between the two
  // bases.
  TRAFFIC_UP_TOTAL = 1000;
  TRAFFIC_DOWN_TOTAL = 2000;
  subs::write_cache(subs::EXIT_IP_CACHE, "203.0.113.9");
  subs::write_cache(subs::IP_INFO_CACHE, "{}");
  subs::IP_REFRESH_REQUESTED = false;
  ASSERT_TRUE(sys_proxy_set(true));
  EXPECT_EQ(PROXY_ON_UP_BASE, 1000u);
  EXPECT_EQ(PROXY_ON_DOWN_BASE, 2000u);
  EXPECT_EQ(subs::read_cache(subs::EXIT_IP_CACHE), "");
  EXPECT_EQ(subs::read_cache(subs::IP_INFO_CACHE), "");
  EXPECT_TRUE(subs::IP_REFRESH_REQUESTED);

  // The total moves from 1000 to 5000 before the switch-off, so a base wrongly taken again would
  // show as 5000.
  TRAFFIC_UP_TOTAL = 5000;
  subs::write_cache(subs::EXIT_IP_CACHE, "198.51.100.1");
  // Cleared by hand because the switch-on above left it set, which would hide a switch-off that
  // forgets to raise it.
  subs::IP_REFRESH_REQUESTED = false;
  ASSERT_EQ(sys_proxy_set(false), false);
  EXPECT_EQ(PROXY_ON_UP_BASE, 1000u);
  EXPECT_EQ(subs::read_cache(subs::EXIT_IP_CACHE), "");
  EXPECT_TRUE(subs::IP_REFRESH_REQUESTED);

  // A switch-on that fails changes none of it.
  set_fault("write");
  subs::write_cache(subs::EXIT_IP_CACHE, "198.51.100.1");
  subs::IP_REFRESH_REQUESTED = false;
  // This looks at whether the call succeeded, not at the boolean it carries, so it passes on an
  // error.
  ASSERT_FALSE(sys_proxy_set(true));
  EXPECT_EQ(PROXY_ON_UP_BASE, 1000u);
  EXPECT_EQ(subs::read_cache(subs::EXIT_IP_CACHE), "198.51.100.1");
  EXPECT_FALSE(subs::IP_REFRESH_REQUESTED);
}

TEST(SysProxyCommands, TableEntriesAnswerBooleans) {
  TestEnv env;
  set_registry({0, "", ""});
  // Looks the command up by name and calls its body directly. The arguments are taken by value
  // because Args gets their address, and the copy lives until the body has returned.
  auto run = [](const char* name, json args) { return app::find_command(name)->body(app::Args(&args, "")); };
  EXPECT_EQ(run("sys_proxy_set", {{"enable", true}}), json(true));
  EXPECT_EQ(run("sys_proxy_get", json::object()), json(true));
  EXPECT_EQ(run("sys_proxy_set", {{"enable", false}}), json(false));
  EXPECT_EQ(run("sys_proxy_get", json::object()), json(false));
  set_fault("write");
  // With registry writes failing, the command answers an error in place of a boolean.
  EXPECT_FALSE(run("sys_proxy_set", {{"enable", true}}));
}

// The registry starts with our address on and no backup, as after a run that died. Backing that up
// as it stands would make a later switch-off point the user at our port again.
TEST(SysProxySet, OurAddressLeftByACrashIsNeverBackedUp) {
  TestEnv env;
  set_registry({1, OURS, "mine;<local>"});
  ASSERT_EQ(sys_proxy_set(true), true);
  // Enable and server are recorded as off and empty, while the bypass list is kept as found, since
  // it may be the user's own.
  EXPECT_EQ(env.read("proxy_backup.json"), backup_text({0, "", "mine;<local>"}));
  ASSERT_EQ(sys_proxy_set(false), false);
  EXPECT_EQ(registry(), (ProxySettings{0, "", "mine;<local>"}));
}

// Checking for a backup, saving it and writing our address have to act as one step. Otherwise one
// thread could read the registry after another had changed it and save our address over the
// user's.
TEST(SysProxySet, ConcurrentSwitchOnsKeepTheUsersBackup) {
  TestEnv env;
  // The outcome of a race depends on timing, so it is tried many times.
  for (int round = 0; round < 25; ++round) {
    // Both resets are needed in each round: the registry holds our address after the last one, and
    // a backup left in place would be kept rather than written anew.
    set_registry({1, USER, USER_BYPASS});
    std::filesystem::remove(proxy_backup_path());
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) ts.emplace_back([] { (void)sys_proxy_set(true); });
    for (auto& t : ts) t.join();
    ASSERT_EQ(env.read("proxy_backup.json"), backup_text({1, USER, USER_BYPASS})) << "round " << round;
  }
}

TEST(SysProxySet, AFailedRegistryWriteEndsTheSwitchOnWithTheSystemsText) {
  TestEnv env;
  set_registry({0, "", ""});
  set_fault("write");
  auto r = sys_proxy_set(true);
  ASSERT_FALSE(r);
  // The error text names the registry key that couldn't be written.
  EXPECT_NE(r.error().find("Internet Settings"), std::string::npos) << r.error();
  EXPECT_EQ(log_text(env).find("[sysproxy] 开启"), std::string::npos);
  // No notification went out: inet.log is created by the first one, and this environment has had
  // none.
  EXPECT_FALSE(std::filesystem::exists(os::os_state_dir() / "inet.log"));
}

TEST(SysProxyGet, AnyHostWithThePortWhenExactlyEnabled) {
  struct Case {
    ProxySettings reg;
    bool on;
  };
  const std::vector<Case> cases = {
      {{1, OURS, ""}, true},          {{1, "10.0.0.5:17890", ""}, true},
      {{1, "http=127.0.0.1:17890", ""}, true}, {{2, OURS, ""}, false},
      {{0, OURS, ""}, false},         {{1, "127.0.0.1:7890", ""}, false},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reg.server + " enable " + std::to_string(c.reg.enable));
    clean_slate(env);
    set_registry(c.reg);
    EXPECT_EQ(sys_proxy_get(), c.on);
  }
  clean_slate(env);
  set_registry({1, OURS, ""});
  // Values are present but can't be read, so the settings fall back to off and empty, and the
  // proxy counts as off.
  set_fault("read");
  EXPECT_FALSE(sys_proxy_get());
  EXPECT_EQ(read_proxy_settings(), (ProxySettings{0, "", ""}));
}

TEST(OutgoingSystemProxy, FirstEntryOfAnEnabledProxy) {
  struct Case {
    ProxySettings reg;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {{0, "10.0.0.1:3128", ""}, std::nullopt},
      {{1, "", ""}, std::nullopt},
      {{1, "<local>", ""}, std::nullopt},
      {{1, " 10.0.0.1:3128 ; 10.0.0.2:1", ""}, "http://10.0.0.1:3128"},
      {{1, "http=127.0.0.1:8080;https=127.0.0.1:8081", ""}, "http://127.0.0.1:8080"},
      {{1, "socks=10.1.1.1:1080", ""}, "socks5h://10.1.1.1:1080"},
      {{1, "SOCKS = 10.1.1.1:1080", ""}, "socks5h://10.1.1.1:1080"},
      {{1, "https=", ""}, std::nullopt},
      {{1, OURS, ""}, "http://127.0.0.1:17890"},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reg.server);
    clean_slate(env);
    set_registry(c.reg);
    auto p = outgoing_system_proxy();
    EXPECT_EQ(p ? std::optional(p->url()) : std::nullopt, c.url);
  }
  clean_slate(env);
  set_registry({1, "socks=10.1.1.1:1080", ""});
  // The address comes without the scheme, unlike url().
  EXPECT_EQ(outgoing_system_proxy()->address, "10.1.1.1:1080");
}

// A port that was free a moment ago, and one with a live listener.
// A port nobody listens on for as long as the object lives: bound but not listening, so connections
// are refused and no other program of a parallel run can take it meanwhile.
struct DeadPort {
  asio::io_context io;
  // Declared after io because it is built from it, and so destroyed before it.
  asio::ip::tcp::socket s{io};
  // Port 0 lets the system pick a free port, and the bind holds it. Leaving out the listen call is
  // what makes connections fail.
  DeadPort() {
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t port() const { return s.local_endpoint().port(); }
};

TEST(HealSystemProxy, SwitchesOffOnlyADeadLocalPort) {
  asio::io_context io;
  // The constructor opens, binds and listens. The system completes connections in the backlog, so
  // no thread has to accept them.
  asio::ip::tcp::acceptor live(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string lp = std::to_string(live.local_endpoint().port());
  DeadPort dead;
  const std::string dp = std::to_string(dead.port());
  struct Case {
    std::string server;
    bool healed;
  };
  const std::vector<Case> cases = {
      {"http=127.0.0.1:" + dp + ";https=127.0.0.1:" + dp, true},
      {"LOCALHOST:+" + dp, true},
      {"127.0.0.1:" + lp, false},
      {"LOCALHOST:+" + lp, false},
      {"localhost:0", false},
      {"localhost:70000", false},
      {"localhost:", false},
      {"localhost:8a", false},
      {"192.168.1.2:" + dp, false},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    clean_slate(env);
    set_registry({1, c.server, "keep"});
    EXPECT_EQ(heal_system_proxy(), c.healed);
    // A heal empties the server and clears enable but leaves the bypass list, hence "keep" on both
    // sides.
    EXPECT_EQ(registry(), (c.healed ? ProxySettings{0, "", "keep"} : ProxySettings{1, c.server, "keep"}));
    std::string entry = c.server.substr(c.server.find('=') + 1);
    entry = entry.substr(0, entry.find(';'));
    bool logged = log_text(env).find("] [heal] 系统代理指向 " + entry +
                                     " 但该端口无人监听，判定为残留，已关闭系统代理\n") != std::string::npos;
    EXPECT_EQ(logged, c.healed);
  }
  clean_slate(env);
  // The port is dead, but the proxy is already off, so there is nothing to heal.
  set_registry({0, "127.0.0.1:" + dp, ""});
  EXPECT_FALSE(heal_system_proxy());
}

}  // namespace
}  // namespace qv::core
