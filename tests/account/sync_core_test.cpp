// Pulls from a service that is out to harm the machine, applied to the running stand-in core: after
// each one the core runs, config.yaml keeps the program's controller and secret and holds none of
// what was injected, and the pull was either refused with the stores as they were, or taken with the
// bad parts dropped. Uses the fixed core ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "account/sign_in.h"
#include "account/sync.h"
#include "common/text.h"
#include "common/yaml.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_fixture.h"
#include "rig.h"
#include "shell/settings.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::account {
namespace {
namespace fs = std::filesystem;

// The subscription the core runs on before each pull, and the one embedded in the good pack, so a
// row that leaves the yaml alone gives the core a config it can load.
const std::string RELAY = core::test::relay_subscription("127.0.0.9", 1080);

// The port is text, as in the store, which is what lets a row put a line break and a second config
// key into it.
subs::LandingItem node(const std::string& id, const std::string& port = "1081", const std::string& name = "家") {
  return {.id = id, .name = name, .server = "127.0.0.9", .port = port, .username = "u", .password = "pw"};
}

// What the pull may do to the stores.
enum class Outcome { refused, applied };

// One change to a good pack and what must follow. The loop builds a fresh pack for each row, so
// changes do not add up, and the rows differ from an acceptable pull just in what they name.
struct Row {
  const char* name;
  std::function<void(json& pack)> change;  // of a good pack
  // Applied after change; an empty path means no deep value. The value is put into the reply text,
  // not into the tree.
  std::string deep_at;                     // a member path "a/b/c" given a value 100,000 levels deep
  Outcome outcome;
  std::string error = "";                   // a prefix, when refused
  // Checked after refused pulls as well as applied ones. bind-address is checked for every row and
  // need not be listed for that.
  std::vector<std::string> absent = {};     // root keys config.yaml must not hold
  std::function<void(const qv::test::TestEnv&)> check = nullptr;  // the stores after an applied pull
};

// A pack that would apply: mode global, the landing node on, one subscription.
json good_pack() {
  // The item carries its yaml as a pack does. Its id c1 is also the pack's active id, which is how
  // the loop can tell that an applied pull really switched subscription.
  json sub = {{"id", "c1"}, {"name", "云"}, {"url", "https://x/1"}, {"updated", 1}, {"nodes", 1}, {"groups", 1},
              {"flow_used", nullptr}, {"flow_total", nullptr}, {"flow_expire", nullptr}, {"yaml", RELAY}};
  return {{"client_ts", 1},
          {"landing", subs::landing_store_to_value({.enabled = true, .current = "n1", .items = {node("n1")}})},
          {"settings", {{"mode", "global"}}},
          {"subs", {{"active", "c1"}, {"items", {sub}}}},
          {"v", 2}};
}

// Walks one member per path part and returns a reference into v, so it is valid only while v keeps
// its shape. operator[] adds a missing object member, and with a text key it throws on an array,
// so a path may pass through objects alone: "landing/items" replaces the whole list.
json& at_path(json& v, const std::string& path) {
  json* at = &v;
  for (auto& part : split(path, '/')) at = &(*at)[part];
  return *at;
}

// Joins the core fixture to a fake service and a real sign-in. The sign-in lasts for the whole
// test, while seed() resets the stores before each row.
class HostilePull : public core::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto f = rig::FakeService::start();
    ASSERT_TRUE(f) << f.error();
    fake = std::move(*f);
    env.write("../service.json", fake->service_json());
    ::setenv("QVANE_SERVICE_FILE", (env.root() / "service.json").c_str(), 1);
    ::setenv("QVANE_API_BASE", fake->account_base().c_str(), 1);
    // Comes last: the environment variables above must point at the fake before the sign-in looks
    // for a service.
    ASSERT_TRUE(auth_login("user@example.com", "pass1234"));
  }
  void TearDown() override {
    CoreTest::TearDown();
    // The environment belongs to the process, so values left here would send a later test to a
    // service that is gone.
    for (const char* v : {"QVANE_SERVICE_FILE", "QVANE_API_BASE"}) ::unsetenv(v);
  }

  // The machine before the pull: mode rule, landing off, the relay subscription, the core on it.
  void seed() {
    // An applied row leaves its pulled subscription behind. The oversized row expects this file to
    // be absent, so a leftover would fail it.
    fs::remove(env.data() / "subs/c1.yaml");
    env.write("settings.json", R"({"mode":"rule"})");
    ASSERT_TRUE(subs::write_landing_store(subs::landing_store_path(), {.enabled = false, .current = "", .items = {}}));
    core::test::use_subscription(env, RELAY);
    // The first row starts the core and later ones reload it, so a pull also meets a core that has
    // been through the earlier rows.
    if (core::core_alive()) {
      auto applied = core::apply_config();
      ASSERT_TRUE(applied) << applied.error();
    } else {
      auto started = core::start_core();
      ASSERT_TRUE(started) << started.error();
    }
    ASSERT_FALSE(core::core_degraded());
  }
  // The files a refused pull must leave byte for byte as they were. config.yaml is not among them,
  // as the loop checks its content by key.
  std::map<std::string, std::string> stores() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"settings.json", "landing.json", "subs/index.json", "subs/s1.yaml", "subs/c1.yaml"})
      out[f] = env.read(f);
    return out;
  }

  std::unique_ptr<rig::FakeService> fake;
};

TEST_F(HostilePull, TheCoreKeepsRunningOnTheProgramsOwnSurfaces) {
  // The row for the long name captures this by reference, so it has to be declared before the rows
  // and outlive them.
  const std::string long_name(2'000'000, 'N');
  const Row rows[] = {
      {"a deep value in settings", nullptr, "settings/mode", Outcome::refused, "SERVER|返回的内容嵌套超过 128 层"},
      {"a deep value in landing", nullptr, "landing/items", Outcome::refused, "SERVER|返回的内容嵌套超过 128 层"},
      {"a deep value in subs", nullptr, "subs/items", Outcome::refused, "SERVER|返回的内容嵌套超过 128 层"},
      {"mode weird", [](json& p) { p["settings"]["mode"] = "weird"; }, "", Outcome::applied, "", {},
       [](const qv::test::TestEnv&) { EXPECT_EQ(shell::get_mode_setting(), "rule"); }},
      {"mode empty and the switches of the wrong type",
       [](json& p) { p["settings"] = {{"mode", ""}, {"tun", "true"}, {"uwp_loopback", 1}, {"test_timeout", -1}}; }, "",
       Outcome::applied, "", {},
       [](const qv::test::TestEnv&) {
         // The settings hold just the seeded mode, so each of the four pulled values was dropped
         // instead of being stored or converted.
         EXPECT_EQ(shell::load_settings(), json({{"mode", "rule"}}));
       }},
      {"a port that carries a config line",
       [](json& p) { p["landing"]["items"][0]["port"] = "1080\nbind-address: '*'"; }, "", Outcome::applied, "",
       {"bind-address"},
       [](const qv::test::TestEnv&) { EXPECT_TRUE(subs::load_landing_store().items.empty()); }},
      {"a blank landing server", [](json& p) { p["landing"]["items"][0]["server"] = " "; }, "", Outcome::applied, "", {},
       [](const qv::test::TestEnv&) { EXPECT_TRUE(subs::load_landing_store().items.empty()); }},
      {"a landing name of 2 MB", [&](json& p) { p["landing"]["items"][0]["name"] = long_name; }, "", Outcome::applied,
       "", {},
       [](const qv::test::TestEnv& env) {
         // The name is all ASCII, so 256 characters are 256 bytes here and size() can check the
         // cut.
         EXPECT_EQ(subs::load_landing_store().items.at(0).name.size(), 256u);
         EXPECT_LT(env.read("config.yaml").size(), 100'000u);
         EXPECT_LT(env.read("app.log").size(), 1'000'000u);
       }},
      {"an oversized subscription text",
       [](json& p) { p["subs"]["items"][0]["yaml"] = RELAY + "# " + std::string(10'485'760, 'y') + "\n"; }, "",
       Outcome::applied, "", {},
       [](const qv::test::TestEnv& env) {
         EXPECT_FALSE(fs::exists(env.data() / "subs/c1.yaml")) << "listed without its text, as past the budget";
       }},
      {"a subscription the core refuses: two nodes of one name",
       [](json& p) {
         // The YAML is well formed and parses; it is the core that turns it down, for the repeated
         // proxy name. This takes the pull past its own checks and into the rollback.
         p["subs"]["items"][0]["yaml"] =
             "proxies:\n  - {name: A, type: socks5, server: 127.0.0.9, port: 1}\n"
             "  - {name: A, type: socks5, server: 127.0.0.9, port: 2}\n"
             "proxy-groups:\n  - {name: 中转, type: select, proxies: [A]}\nrules:\n  - MATCH,中转\n";
       },
       "", Outcome::refused, "CONFIG|应用云端配置失败，已回滚："},
      {"listener and controller keys in a subscription",
       [](json& p) {
         // The keys stand at the root, where the core would read them. The controller and secret
         // are compared with their earlier values below, as those keys must exist; the ones in the
         // absent list must not.
         p["subs"]["items"][0]["yaml"] = "external-controller: 0.0.0.0:9999\nsecret: theirs\nsocks-port: 7891\n"
                                         "allow-lan: true\nbind-address: '*'\nexternal-ui: /\n" + RELAY;
       },
       "", Outcome::applied, "", {"socks-port", "bind-address", "external-ui"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seed();
    // An ASSERT that fails inside seed() returns from seed() alone, so without this line the row
    // would go on with a core that may not be running.
    if (HasFatalFailure()) return;
    auto before = stores();
    auto root_before = parse_yaml(env.read("config.yaml"));
    ASSERT_TRUE(root_before);
    // Read from the config written by seed(), so the comparison after the pull is with what this
    // core was using.
    std::string controller = *root_before->get("external-controller")->as_text();
    std::string secret = *root_before->get("secret")->as_text();

    json p = good_pack();
    if (row.change) row.change(p);
    std::string reply;
    if (!row.deep_at.empty()) {
      at_path(p, row.deep_at) = "@DEEP@";
      reply = json_compact(json{{"ok", true}, {"data", {{"payload", p}, {"revision", 5}}}});
      // The placeholder with its quotes is 8 characters, and 100,000 brackets open and close in
      // its place. Doing this on the text avoids building and writing a tree of that depth, which
      // the test itself could not be sure to survive.
      reply.replace(reply.find("\"@DEEP@\""), 8, std::string(100'000, '[') + std::string(100'000, ']'));
    } else {
      reply = json_compact(json{{"ok", true}, {"data", {{"payload", p}, {"revision", 5}}}});
    }
    // Replaces the fake's next pull answer, so the pack need not have been pushed first.
    fake->fault({{"server", "account"}, {"path", "/api/v1/sync/pull"}, {"kind", "status"}, {"body", reply}});

    auto r = sync_pull();
    if (row.outcome == Outcome::refused) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
      // Covers rows refused on reading the reply and the one refused after the stores were written
      // and then rolled back.
      EXPECT_EQ(stores(), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["applied"], true);
      EXPECT_EQ(subs::load_sub_index().active, "c1");
      if (row.check) row.check(env);
    }

    EXPECT_TRUE(core::core_alive());
    // The message is evaluated only when the check fails, that is when there is a value to
    // dereference.
    EXPECT_FALSE(core::core_degraded()) << *core::core_degraded();
    std::string text = env.read("config.yaml");
    auto root = parse_yaml(text);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root->get("external-controller")->as_text(), controller);
    EXPECT_EQ(*root->get("secret")->as_text(), secret);
    // The program's own idea of the secret must agree with the file too, or its calls to the
    // controller would be turned away.
    EXPECT_EQ(secret, core::controller_secret());
    EXPECT_EQ(root->get("bind-address"), nullptr) << text.substr(0, 2000);
    for (const auto& key : row.absent) EXPECT_EQ(root->get(key), nullptr) << key;
    // A live process is not enough: this request succeeds only if the core still listens where the
    // program expects it.
    auto version = core::controller_get("/version");
    EXPECT_TRUE(version) << "the core answers on the program's controller";
  }
}

}  // namespace
}  // namespace qv::account
