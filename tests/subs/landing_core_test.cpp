// The landing checks through the stand-in core: the active subscription's relay (microsocks on
// 127.0.0.2) carries the chain to the landing node (microsocks with a password on 127.0.0.3), and the
// line service on port 80 of 127.0.0.9 tells which address the request left from. A second landing
// leaves from another address than its own (127.0.0.4 out of 127.0.0.5), so its check disagrees.
#include <fmt/format.h>

#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_fixture.h"
#include "landing_fixture.h"
#include "rig.h"
#include "subs/landing_checks.h"
#include "subs/landing_commands.h"

namespace qv::subs {
namespace {
using namespace std::chrono_literals;
using test::landing_node;

// Percent-decoding would turn %41 into A and the landing node would refuse the login, so a green
// check also shows that the password arrived unchanged. The tests search the log for this exact
// text.
const std::string kPass = "l@nd:pw/?#%41";

// Answers "" both when the controller does not answer and when the reply has no "now", so it can
// be polled while the core is still coming up.
std::string global_now() {
  auto g = core::controller_get("/proxies/GLOBAL");
  return g && g->contains("now") ? (*g)["now"].get<std::string>() : "";
}

class LandingCore : public core::test::CoreTest {
 protected:
  // GTEST_SKIP inside line_.start() leaves only that function, hence the IsSkipped() test before
  // any peer is started. The subscription comes last because it needs the relay's port.
  void SetUp() override {
    CoreTest::SetUp();
    line_.start(env);
    if (IsSkipped()) return;
    relay_ = rig::start_microsocks("127.0.0.2", "127.0.0.2").value();
    home_ = rig::start_microsocks("127.0.0.3", "127.0.0.3", "u", kPass).value();
    away_ = rig::start_microsocks("127.0.0.4", "127.0.0.5").value();
    core::test::use_subscription(env, core::test::relay_subscription("127.0.0.2", relay_->port()));
  }
  LandingItem home() const { return landing_node("l1", "家", "127.0.0.3", home_->port(), "u", kPass); }
  LandingItem away() const { return landing_node("l2", "外", "127.0.0.4", away_->port()); }
  void store(const LandingStore& s) { ASSERT_TRUE(write_landing_store(landing_store_path(), s)); }
  // Write the store first, with this node as its current one: the wait ends only when GLOBAL has
  // selected "落地·" plus the name.
  void start_pinned(const std::string& name) {
    ASSERT_TRUE(core::start_core());
    ASSERT_TRUE(core::test::wait_until([&] { return global_now() == "落地·" + name; }, 5s)) << global_now();
  }
  // Counts occurrences, not whole lines, in one snapshot of the log. The text must not be empty,
  // since the search moves on by its length and would stand still.
  size_t lines(std::string_view what) const {
    size_t n = 0;
    std::string text = log();
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  test::LineService line_;
  std::unique_ptr<rig::Peer> relay_, home_, away_;
};

// The first three stores show the order of the answers: a landing that is off is reported before a
// missing node, and a missing node before a stopped core. "expect" appears only once a current
// node has been found.
TEST_F(LandingCore, CheckAnswersByStateAndLogsWhatItFound) {
  store(LandingStore{false, "l1", {home()}});
  EXPECT_EQ(landing_check(), json({{"ok", false}, {"reason", "disabled"}}));
  store(LandingStore{true, "gone", {home()}});
  EXPECT_EQ(landing_check(), json({{"ok", false}, {"reason", "no-item"}}));
  store(LandingStore{true, "l1", {home(), away()}});
  EXPECT_EQ(landing_check(), json({{"expect", "127.0.0.3"}, {"ok", false}, {"reason", "core-down"}}));
  EXPECT_TRUE(line_.service->targets().empty()) << "no traffic while nothing can be checked";

  start_pinned("家");
  json ok = landing_check();
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(ok["reason"], "ok");
  EXPECT_EQ(ok["exit"], "127.0.0.3");
  EXPECT_EQ(ok["expect"], "127.0.0.3");
  // The milliseconds come from the answer itself, so the log line and the answer must report the
  // same measurement.
  EXPECT_EQ(logged(fmt::format("[落地] 链路检查 出口=127.0.0.3 期望=127.0.0.3 → 正常（{}ms）\n", ok["ms"].get<uint64_t>())), true)
      << log();

  // Chosen through the command, which reaches the core through apply_config.
  EXPECT_EQ(landing_select("l2").value_or(""), "已热重载配置");
  // Polled rather than read once: the selection may show in GLOBAL a little after the command has
  // answered.
  ASSERT_TRUE(core::test::wait_until([] { return global_now() == "落地·外"; }, 3s)) << global_now();
  json mismatch = landing_check();
  // Comparing the whole object also rules out extra members. The time varies, so it is copied from
  // the answer.
  EXPECT_EQ(mismatch, json({{"exit", "127.0.0.5"}, {"expect", "127.0.0.4"}, {"ms", mismatch["ms"]}, {"ok", false},
                            {"reason", "mismatch"}}));
  EXPECT_TRUE(logged("[落地] 链路检查 出口=127.0.0.5 期望=127.0.0.4 → 不一致（"));

  // Nothing listens on port 80 of this address, so the chain itself still works and only the line
  // service is out of reach.
  line_.use_host("127.0.0.10");
  json down = landing_check();
  EXPECT_EQ(down["reason"], "unreachable") << down;
  EXPECT_EQ(down["expect"], "127.0.0.4");
  ASSERT_TRUE(down["error"].is_string());
  EXPECT_FALSE(down["error"].get<std::string>().empty());
  EXPECT_TRUE(down["ms"].is_number_unsigned());
  EXPECT_TRUE(logged("[落地] 链路检查失败：" + down["error"].get<std::string>() + "\n"));
  EXPECT_EQ(log().find(kPass), std::string::npos);
}

TEST_F(LandingCore, AnExitLineTooLongIsCutAndOneTooLargeIsNotRead) {
  store(LandingStore{true, "l1", {home()}});
  start_pinned("家");
  const std::string long_exit = "{peer}" + std::string(3000, 'y');
  // The address has 9 characters and 54 more make 63; the ellipsis is the 64th.
  const std::string shown = "127.0.0.3" + std::string(54, 'y') + "…";  // 64 characters
  // The last number in an answer is the size it is padded to, with x. 65,535 bytes is one below 64
  // KiB and is still read, then cut for display; 256 MiB is given up.
  struct Case {
    const char* what;
    testpeers::IpService::Answer line;
    std::string exit;   // "" = not read
  } cases[] = {
      {"a long line", {200, long_exit, "text/plain"}, shown},
      {"a line just under the limit", {200, "{peer}", "text/plain", {}, (64u << 10) - 1}, "127.0.0.3" + std::string(54, 'x') + "…"},
      {"an endless line", {200, "{peer}", "text/plain", {}, 256u << 20}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    line_.service->answer("/line/", c.line);
    // Each case starts with an empty log, so the size check below measures this case alone.
    std::filesystem::remove(env.data() / "app.log");
    json check;
    ChainTestResult self;
    // All three users of the line service run inside one measurement. Keeping the 256 MiB answer
    // in memory just once would already break the 48 MiB bound.
    size_t grew = qv::test::growth_during([&] {
      check = landing_check();
      landing_self_check_once();
      self = check_exit_ip_via_core("127.0.0.3");
    });
    EXPECT_LT(grew, 48u << 20) << "held " << (grew >> 20) << " MiB";
    EXPECT_LT(log().size(), 2048u) << log().substr(0, 300);
    EXPECT_EQ(check["ok"], false);
    if (c.exit.empty()) {
      EXPECT_EQ(check["reason"], "unreachable") << check.dump().substr(0, 300);
      EXPECT_EQ(check["error"], "出口 IP 服务的回答超过 64 KiB，已停止接收");
      EXPECT_EQ(self.message, "访问不通：出口 IP 服务的回答超过 64 KiB，已停止接收");
      continue;
    }
    EXPECT_EQ(check["exit"], c.exit);
    EXPECT_EQ(check["reason"], "mismatch");
    EXPECT_EQ(self.message, "出口 " + c.exit + " ≠ 期望 127.0.0.3");
    EXPECT_TRUE(logged("[落地] 链路检查 出口=" + c.exit + " 期望=127.0.0.3 → 不一致（")) << log().substr(0, 300);
    EXPECT_TRUE(logged("[落地] 自检 失败：出口 " + c.exit + " ≠ 期望 127.0.0.3\n")) << log().substr(0, 300);
  }
}

TEST_F(LandingCore, TestAllChecksTheCurrentNodeThroughTheCoreAndTheOthersDirectly) {
  store(LandingStore{true, "l1", {home(), away()}});
  // With the core stopped the current node is not tried by a direct connection instead: it stays
  // "chain" and fails with 0 ms.
  json cold = landing_test_all();
  EXPECT_EQ(cold["items"][0]["msg"], "内核未运行");
  EXPECT_EQ(cold["items"][0]["via"], "chain");
  EXPECT_EQ(cold["items"][0]["ms"], 0);

  start_pinned("家");
  json all = landing_test_all();
  EXPECT_EQ(all["enabled"], true);
  EXPECT_EQ(all["current"], "l1");
  const json& chained = all["items"][0];
  EXPECT_EQ(chained, json({{"id", "l1"}, {"ms", chained["ms"]}, {"msg", "出口 127.0.0.3"}, {"name", "家"}, {"ok", true},
                           {"server", "127.0.0.3"}, {"via", "chain"}}));
  const json& direct = all["items"][1];
  EXPECT_EQ(direct["via"], "direct");
  EXPECT_EQ(direct["ok"], true) << "the direct test reports the exit without comparing it";
  EXPECT_EQ(direct["msg"], fmt::format("出口 127.0.0.5 · {}ms", direct["ms"].get<uint64_t>()));
  // The core is still pinned to 家, so asking for another address must fail: the argument is what
  // gets compared, not the stored node.
  EXPECT_EQ(check_exit_ip_via_core("127.0.0.4").message, "出口 127.0.0.3 ≠ 期望 127.0.0.4");
}

TEST_F(LandingCore, SelfCheckLogsTheCurrentLandingAndNamesTheOthersWhenItFails) {
  store(LandingStore{true, "l1", {home()}});
  landing_self_check_once();
  EXPECT_EQ(lines("[落地] 自检"), 0u) << "the core is not running";

  start_pinned("家");
  landing_self_check_once();
  EXPECT_TRUE(logged("[落地] 自检 通过：出口 127.0.0.3\n")) << log();

  // Nothing in this test listens there, yet the node is named below as an alternative. The list
  // follows the store's order and leaves out the current node.
  LandingItem third = landing_node("l3", "三", "127.0.0.6", 9);
  store(LandingStore{true, "l2", {home(), away(), third}});
  // The core is already running, so the new store has to be applied before GLOBAL can move to 外.
  ASSERT_TRUE(core::apply_config());
  ASSERT_TRUE(core::test::wait_until([] { return global_now() == "落地·外"; }, 3s)) << global_now();
  landing_self_check_once();
  EXPECT_TRUE(logged("[落地] 自检 失败：出口 127.0.0.5 ≠ 期望 127.0.0.4\n")) << log();
  EXPECT_TRUE(logged("[落地] 当前落地 外 不可用，已停止出网（不会改走其他节点）。请在落地页换一条或关闭落地\n"));
  EXPECT_TRUE(logged("[落地] 可用备选：家 / 三\n"));
  LandingStore unchanged = load_landing_store();
  EXPECT_EQ(unchanged.current, "l2") << "the self-check changes nothing";
  EXPECT_EQ(global_now(), "落地·外");

  // Nothing to check: a lone node that is not current, a current node that is gone, the landing off.
  size_t before = lines("[落地] 自检");
  // The core keeps running throughout, so the silence comes from the store alone. Counts are
  // compared because the log already holds one passed and one failed self-check.
  for (const LandingStore& s : {LandingStore{true, "x", {home()}}, LandingStore{true, "x", {home(), away()}},
                                LandingStore{false, "l1", {home(), away()}}}) {
    store(s);
    landing_self_check_once();
  }
  EXPECT_EQ(lines("[落地] 自检"), before);
  EXPECT_EQ(lines("[落地] 可用备选"), 1u);
  EXPECT_EQ(log().find(kPass), std::string::npos);
}

}  // namespace
}  // namespace qv::subs
