// Every command that changes what the core runs, against a subscription the core refuses (two
// nodes of one name, the common case): the core falls back to direct only, and the answer says so
// with the core's reason instead of a success text. What the command stored stays stored.
#include <functional>

#include "common/call_command.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/core_commands.h"
#include "core_fixture.h"
#include "net/net_fixture.h"
#include "shell/settings.h"
#include "subs/landing_store.h"
#include "subs/sub_server.h"
#include "subs/sub_store.h"

namespace qv::core {
namespace {
using test::CoreTest;

// The core accepts this file: one node in one group. Each row starts on it, so a later refusal
// comes from what the row changes and not from the setup.
const std::string kGood = "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n"
                          "proxy-groups:\n  - {name: g, type: select, proxies: [n1]}\nrules:\n  - MATCH,g\n";
const std::string kTwins = "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n"
                           "  - {name: n1, type: socks5, server: 127.0.0.8, port: 1080}\n"
                           "proxy-groups:\n  - {name: g, type: select, proxies: [n1]}\nrules:\n  - MATCH,g\n";
// Compared byte for byte, with the core's own reason following directly after the colon. A change
// to this wording in the commands has to be made here as well.
constexpr std::string_view kFallen = "内核拒绝了新配置，已改为只保留直连：";

// Serves the refused subscription at /twins.
subs::test_server::SubServer& twins_server() {
  // The lambda runs once, on the first call, and the server stays up for the rest of the process,
  // because its address is stored in the table of rows and used by later cases.
  static subs::test_server::SubServer* srv = [] {
    auto* s = new subs::test_server::SubServer;
    s->http.Get("/twins", [](const httplib::Request&, httplib::Response& w) { w.set_content(kTwins, "text/yaml"); });
    s->start();
    return s;
  }();
  return *srv;
}

// Gives the active subscription a web address while subs/s1.yaml still holds the good text, so the
// refused text arrives only through the update itself. Needs the index saved by use_subscription,
// as items[0] must exist.
void active_from_twins_address(const qv::test::TestEnv&) {
  subs::SubIndex index = subs::load_sub_index();
  index.items[0].url = twins_server().url("/twins");
  subs::save_sub_index(subs::sub_index_path(), index);
}

// One command with its preparation and check. A null before makes the test swap the active file
// itself, while an empty lambda prepares nothing because the command brings the refused text
// along, so the two are not interchangeable.
struct Row {
  const char* name;
  const char* command;
  json args;
  // Done before the command, with the core running on the good subscription; by default the
  // active subscription's file turns into the refused one.
  std::function<void(const qv::test::TestEnv&)> before = nullptr;
  // Runs last, once the answer and the core's state have been checked; null where a row has
  // nothing further to check.
  std::function<void()> stored = nullptr;  // checks what the command kept
};

// The store names l1 next to its single item, so toggling, selecting and deleting all find an
// entry to act on.
subs::LandingStore one_landing(bool enabled) {
  subs::LandingItem i;
  i.id = "l1";
  i.name = "home";
  i.server = "127.0.0.7";
  i.port = "1080";
  return subs::LandingStore{enabled, "l1", {i}};
}

// Writes the file without applying it, so the refusal first shows when the command under test
// applies the configuration.
void twins_active(const qv::test::TestEnv& env) { env.write("subs/s1.yaml", kTwins); }

// First called while the tests are registered, before a fixture exists. That is why a row receives
// its environment as an argument. Building the table also starts the subscription server, since
// the add row holds its address.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {.name = "import text", .command = "sub_import_text", .args = {{"name", "twins"}, {"text", kTwins}},
       .before = [](const qv::test::TestEnv&) {},
       .stored = [] { EXPECT_EQ(subs::load_sub_index().items.size(), 2u); }},
      {.name = "use", .command = "sub_use", .args = {{"id", "s2"}},
       .before =
           [](const qv::test::TestEnv& env) {
             // Adds s2 beside s1 without making it active, so sub_use is what switches to the
             // refused file.
             subs::SubIndex index = subs::load_sub_index();
             index.items.push_back(subs::Sub{.id = "s2", .name = "two"});
             subs::save_sub_index(subs::sub_index_path(), index);
             env.write("subs/s2.yaml", kTwins);
           },
       .stored = [] { EXPECT_EQ(subs::load_sub_index().active, "s2"); }},
      {.name = "add", .command = "sub_add", .args = {{"url", twins_server().url("/twins")}},
       .before = [](const qv::test::TestEnv&) {},
       .stored = [] { EXPECT_EQ(subs::load_sub_index().items.size(), 2u); }},
      {.name = "update", .command = "sub_update", .args = {{"id", "s1"}}, .before = active_from_twins_address},
      {.name = "update one", .command = "subs_update_one", .args = {{"id", "s1"}},
       .before = active_from_twins_address},
      {.name = "update all", .command = "subs_update_all", .args = json::object(),
       .before = active_from_twins_address},
      {.name = "reread a local file", .command = "sub_update", .args = {{"id", "s1"}},
       .before =
           [](const qv::test::TestEnv& env) {
             env.write("twins.yaml", kTwins);
             subs::SubIndex index = subs::load_sub_index();
             // The address points at a file outside subs/, so the update has to read that file
             // again to meet the duplicate name.
             index.items[0].url = "file://" + (env.data() / "twins.yaml").string();
             subs::save_sub_index(subs::sub_index_path(), index);
           }},
      {.name = "landing save", .command = "landing_save",
       .args = {{"id", ""}, {"name", "home"}, {"server", "127.0.0.7"}, {"port", "1080"}, {"username", ""}, {"password", ""}},
       .stored = [] { EXPECT_EQ(subs::load_landing_store().items.size(), 1u); }},
      {.name = "landing on", .command = "landing_toggle", .args = {{"enable", true}},
       .before =
           [](const qv::test::TestEnv& env) {
             // Saved as disabled, so that the toggle is a real change.
             subs::save_landing_store(subs::landing_store_path(), one_landing(false));
             twins_active(env);
           },
       .stored = [] { EXPECT_TRUE(subs::load_landing_store().enabled); }},
      {.name = "landing select", .command = "landing_select", .args = {{"id", "l1"}},
       .before =
           [](const qv::test::TestEnv& env) {
             subs::save_landing_store(subs::landing_store_path(), one_landing(false));
             twins_active(env);
           }},
      {.name = "landing delete", .command = "landing_delete", .args = {{"id", "l1"}},
       .before =
           [](const qv::test::TestEnv& env) {
             // Enabled here, unlike in the two rows above, so the delete removes a landing that is
             // in use.
             subs::save_landing_store(subs::landing_store_path(), one_landing(true));
             twins_active(env);
           },
       .stored = [] { EXPECT_TRUE(subs::load_landing_store().items.empty()); }},
      {.name = "lan on", .command = "lan_set", .args = {{"enable", true}},
       .stored = [] { EXPECT_TRUE(shell::get_bool_setting("allow_lan")); }},
      {.name = "tun off", .command = "tun_set", .args = {{"enable", false}},
       .stored = [] { EXPECT_FALSE(shell::get_bool_setting("tun")); }},
      {.name = "tun on", .command = "tun_set", .args = {{"enable", true}},
       .before =
           [](const qv::test::TestEnv& env) {
             net_test::install_wintun();
             twins_active(env);
           },
       .stored = [] { EXPECT_FALSE(shell::get_bool_setting("tun")); }},  // rolled back
      {.name = "mode on the fallen core", .command = "mode_set", .args = {{"mode", "global"}},
       .before =
           [](const qv::test::TestEnv& env) {
             twins_active(env);
             // The core is already on the fallback when the command comes. mode_set must still
             // answer with the failure, although it did not cause it, and must keep the chosen
             // mode.
             ASSERT_FALSE(apply_config());
           },
       .stored = [] { EXPECT_EQ(shell::get_mode_setting(), "global"); }},
  };
  return all;
}

// The parameter is an index into rows(), so the test body and the case name below both read the
// same table entry.
class DegradedAnswer : public CoreTest, public testing::WithParamInterface<size_t> {};

// Goes from a healthy core to the refused file and compares three views of the result: the
// command's answer, the state from core_degraded() and the written config.yaml. The healthy start
// is asserted first, since on a core that had already fallen the answer would prove little about
// the row.
TEST_P(DegradedAnswer, IsAFailureWithTheCoresReason) {
  const Row& row = rows()[GetParam()];
  test::use_subscription(env, kGood);
  auto pid = start_core();
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_FALSE(core_degraded());
  if (row.before)
    row.before(env);
  else
    twins_active(env);

  auto answer = qv::test::call_command(row.command, row.args);
  ASSERT_FALSE(answer) << row.name << ": " << answer->dump();
  EXPECT_TRUE(answer.error().starts_with(kFallen)) << answer.error();
  EXPECT_NE(answer.error().find("proxy n1 is the duplicate name"), std::string::npos) << answer.error();
  // The fallback has to be a running process, not just a recorded error.
  EXPECT_TRUE(core_alive());
  auto reason = core_degraded();
  ASSERT_TRUE(reason);
  // Equality ties the answer to the kept state: the prefix, then the reason, and nothing after it.
  EXPECT_EQ(answer.error(), std::string(kFallen) + *reason);
  auto running = parse_yaml(env.read("config.yaml"));
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->get("proxies")->size(), 0u);  // the direct-only configuration
  if (row.stored) row.stored();
}

INSTANTIATE_TEST_SUITE_P(Commands, DegradedAnswer, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& i) {
                           // GoogleTest takes letters, digits and underscores in a case name and
                           // needs each name to be unique: "update one" becomes update_one. Row
                           // names must therefore still differ after the replacement.
                           std::string n = rows()[i.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A start the page asks for ends on the fallback too: no PID is answered as if it ran the file.
TEST_F(CoreTest, StartAndRestartOnARefusedFileFail) {
  // No good start comes first: core_start meets the twins with no core running, and core_restart
  // meets them with the fallback core already up.
  test::use_subscription(env, kTwins);
  for (const char* command : {"core_start", "core_restart"}) {
    auto answer = qv::test::call_command(command, json::object());
    ASSERT_FALSE(answer) << command << ": " << answer->dump();
    EXPECT_TRUE(answer.error().starts_with(kFallen)) << answer.error();
    EXPECT_TRUE(core_alive()) << command;
  }
}

}  // namespace
}  // namespace qv::core
