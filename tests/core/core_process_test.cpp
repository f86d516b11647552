// The core process against the stand-in core: start, the secret on the controller, the fallback
// configuration, apply_config's three answers, core_watch's states and the leftover-core clean-up.
#include <fmt/format.h>
#include <stdlib.h>

#include "common/yaml.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_exe.h"
#include "core/traffic.h"
#include "core_fixture.h"
#include "os/paths.h"
#include "os/socket.h"
#include "shell/files.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;
using test::CoreTest;
using test::use_subscription;

long status_with_auth(std::optional<std::string> auth) {
  os::http::Request req;
  req.url = controller_base() + "/version";
  req.timeout = 2s;
  if (auth) req.headers.emplace_back("Authorization", *auth);
  auto r = os::http::request(req);
  return r ? r->status : -1;
}

TEST_F(CoreTest, StartsRunsWithTheSecretAndStops) {
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(core_alive());
  EXPECT_TRUE(CORE_RUNNING && CORE_EVER_STARTED && !CORE_STOP_REQUESTED);
  EXPECT_GT(CORE_STARTED_AT_MS.load(), 0u);
  // Still "starting" although the process is alive: the state depends on the time since
  // CORE_STARTED_AT_MS, as the watch test below shows.
  EXPECT_EQ(core_watch(), "starting");
  EXPECT_FALSE(core_degraded());
  EXPECT_TRUE(logged(fmt::format("[core] 启动 PID {}", *pid)));

  // The core takes its secret from this file while the program sends controller_secret(), so the
  // two must be equal or every controller call would get 401.
  auto cfg = parse_yaml(env.read("config.yaml"));
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->get("secret"));
  EXPECT_EQ(*cfg->get("secret")->as_text(), controller_secret());
  EXPECT_GE(controller_secret().size(), 32u);

  EXPECT_EQ(status_with_auth(std::nullopt), 401);
  EXPECT_EQ(status_with_auth("Bearer wrong"), 401);
  EXPECT_EQ(status_with_auth("Bearer " + controller_secret()), 200);
  EXPECT_NE(core_version(), "");
  // A second start is a success with a message. An error would turn into the empty text here and
  // fail the comparison.
  EXPECT_EQ(core_start().value_or(""), "已在运行");

  // Set by hand so that the stop has something to act on: the rate 5 must fall to 0, while the
  // total 9 must stay.
  TRAFFIC_UP = 5;
  TRAFFIC_UP_TOTAL = 9;
  stop_core();
  EXPECT_FALSE(core_alive());
  EXPECT_FALSE(core_status());
  EXPECT_TRUE(CORE_STOP_REQUESTED);
  EXPECT_EQ(CORE_STARTED_AT_MS.load(), 0u);
  EXPECT_EQ(TRAFFIC_UP.load(), 0u);
  EXPECT_EQ(TRAFFIC_UP_TOTAL.load(), 9u);
  EXPECT_EQ(core_watch(), "stopped");
  EXPECT_EQ(core_version(), "");
  EXPECT_EQ(proc_mem(), 0);
  // Searched last, so the log of the whole run from start to stop is covered.
  EXPECT_EQ(log().find(controller_secret()), std::string::npos);
}

TEST_F(CoreTest, ARefusedConfigurationFallsBackToDirectOnly) {
  // A rule target the core does not know: the core refuses the file at once.
  use_subscription(env, "proxies: []\nproxy-groups: []\nrules:\n  - DOMAIN,a.com,Ghost\n  - MATCH,DIRECT\n");
  // The first process exits at once, config.yaml is rewritten and a second process starts. The PID
  // returned is that of the second one, as the log line checked below shows.
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(core_alive());
  auto reason = core_degraded();
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("not found"), std::string::npos) << *reason;
  EXPECT_TRUE(logged("[core] ⚠ 按原配置启动后立即退出：" + *reason));
  EXPECT_TRUE(logged("[core] 已改写为降级配置（只保留直连），重新启动…"));
  EXPECT_TRUE(logged(fmt::format("[core] 已用降级配置启动 PID {}（仅直连）", *pid)));

  std::string text = env.read("config.yaml");
  // The size logged is in bytes, so it must equal the length of the file as read back.
  EXPECT_TRUE(logged(fmt::format("[core] 降级配置已写入（端口 17890，控制接口 127.0.0.1:19090，{} 字节）", text.size())));
  auto got = parse_yaml(text);
  // This run's secret stays: the old file carried it.
  auto want = parse_yaml(degraded_config("").text);
  ASSERT_TRUE(got && want);
  EXPECT_TRUE(*got == *want) << text;
  EXPECT_EQ(core_start().value_or(""), "已在运行");

  // A good subscription reaches the degraded core by a hot reload, which ends the degraded state.
  use_subscription(env, "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(apply_config().value_or(""), "已热重载配置");
  EXPECT_FALSE(core_degraded());
}

// An earlier run's config.yaml is what the core runs on, even when the subscription would not build:
// only its secret changes, every other value stays as written.
TEST_F(CoreTest, AnEarlierRunsFileIsKeptWithThisRunsSecret) {
  // An unclosed list, which no YAML parser accepts. A start that built its configuration from this
  // subscription could not give a core that is not degraded.
  use_subscription(env, "proxies: [\n");
  // The leading zeros are the point: read as numbers and written again, 01080 and 00000018 would
  // lose their spelling.
  const std::string old =
      "proxies:\n  - {name: a, type: socks5, server: 127.0.0.9, port: 01080, short-id: 00000018}\n"
      "proxy-groups: []\nrules:\n  - MATCH,DIRECT\nmixed-port: 17890\nexternal-controller: 127.0.0.1:19090\n"
      "secret: earlier-run\nmode: rule\n";
  env.write("config.yaml", old);
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(core_alive());
  EXPECT_FALSE(core_degraded());
  EXPECT_TRUE(logged("[core] 沿用已有的 config.yaml，已换上本次的控制密钥"));
  EXPECT_EQ(status_with_auth("Bearer " + controller_secret()), 200);
  std::string text = env.read("config.yaml");
  auto got = parse_yaml(text);
  auto want = parse_yaml(old);
  ASSERT_TRUE(got && want);
  // With the secret swapped in the expected tree, equality proves that no other value changed.
  want->set("secret", yaml_string(controller_secret()));
  EXPECT_TRUE(*got == *want) << text;
  // These two look at the text on disk, since comparing parsed trees says little about how a value
  // was spelled.
  EXPECT_NE(text.find("short-id: 00000018"), std::string::npos) << text;
  EXPECT_NE(text.find("port: 01080"), std::string::npos) << text;
}

TEST_F(CoreTest, AnEarlierRunsFileThatCannotTakeTheSecretGivesTheDegradedCore) {
  use_subscription(env, "proxies: [\n");
  // An unclosed mapping cannot be parsed, so there is no place to put the new secret, and the file
  // is replaced by the degraded configuration.
  env.write("config.yaml", "{ not yaml");
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(core_alive());
  auto reason = core_degraded();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("已有的 config.yaml 换不了控制密钥：")) << *reason;
  EXPECT_TRUE(logged("[core] ⚠ " + *reason + "，改用降级配置"));
  EXPECT_TRUE(logged("[core] 降级配置已写入"));
  auto got = parse_yaml(env.read("config.yaml"));
  auto want = parse_yaml(degraded_config("").text);
  ASSERT_TRUE(got && want);
  EXPECT_TRUE(*got == *want);
  EXPECT_EQ(status_with_auth("Bearer " + controller_secret()), 200);
}

TEST_F(CoreTest, AStartThatCannotEvenRunDegradedFails) {
  // With these switches both the first start and the degraded retry fail, which leaves start_core
  // nothing further to try.
  switches({{"fail_starts", -1}, {"fail_text", "port busy"}});
  auto pid = start_core();
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().starts_with("内核连降级配置都起不来：")) << pid.error();
  EXPECT_TRUE(logged("[core] ✗ 连降级配置都起不来："));
  EXPECT_FALSE(core_alive());
}

TEST_F(CoreTest, ApplyConfigReloadsOrRestartsOrOnlySaves) {
  EXPECT_EQ(apply_config().value_or(""), "配置已保存（内核未运行）");
  EXPECT_NE(env.read("config.yaml"), "");

  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  // Drops whatever the start itself requested, so the one PUT counted below comes from
  // apply_config.
  clear_requests();
  EXPECT_EQ(apply_config().value_or(""), "已热重载配置");
  auto reloads = requests_to("PUT", "/configs?force=true");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_TRUE(reloads[0]["authorized"].get<bool>());
  // The reload carries the configuration text inside the request, and that text must be the same
  // as the file just saved.
  EXPECT_EQ(json::parse(reloads[0]["body"].get<std::string>())["payload"], env.read("config.yaml"));

  // Works on the core already running, which then refuses the next PUT and so forces the restart
  // path.
  switches({{"refuse_reload", true}});
  EXPECT_EQ(apply_config().value_or(""), "已重启内核生效");
  EXPECT_TRUE(logged("[config] 热重载失败 HTTP status 400 Bad Request: reload refused by test switch，改为重启内核"));
  EXPECT_TRUE(core_alive());
  EXPECT_NE(core_child_pid().value_or(0), *pid);
}

TEST_F(CoreTest, WatchReportsStartingRunningDeadAndStopped) {
  EXPECT_EQ(core_watch(), "none");
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(core_watch(), "starting");
  uint64_t started = CORE_STARTED_AT_MS;
  // Measured from the recorded start rather than slept blindly: at 3050 ms the "starting" period
  // of about 3 s is over.
  ASSERT_TRUE(test::wait_until([&] { return shell::now_millis() >= started + 3050; }, 5s));
  EXPECT_EQ(core_watch(), "running");

  // Ended behind the program's back: dead, logged once.
  ASSERT_TRUE(os::terminate_pid(*pid));
  // A process ends some time after it is told to, so the state is asked for only once core_status
  // no longer sees it.
  ASSERT_TRUE(test::wait_until([] { return !core_status(); }, 3s));
  EXPECT_EQ(core_watch(), "dead");
  EXPECT_EQ(core_watch(), "dead");
  std::string line = "[core] 内核异常：dead（进程已不在或控制接口无响应）";
  std::string l = log();
  // First and last match being equal means at most one line; both would also be npos with no line,
  // which the next check rules out.
  EXPECT_EQ(l.find(line), l.rfind(line));
  EXPECT_NE(l.find(line), std::string::npos);

  stop_core();
  EXPECT_EQ(core_watch(), "stopped");
}

TEST_F(CoreTest, RestartGivesANewCore) {
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  // The restart answers with the new PID as text, hence the conversion in the comparison.
  auto again = core_restart();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, std::to_string(*pid));
  EXPECT_TRUE(core_alive());
  EXPECT_GT(proc_mem(), 0);
}

}  // namespace
}  // namespace qv::core
