// Cloud sync against the fake service, with the core down (apply_config then only writes
// config.yaml): what the pack carries, how a push and its conflict are answered, and what every
// kind of failed pull leaves in the four stores and their ".bak" copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "account/sign_in.h"
#include "account/sync.h"
#include "auth/auth_file.h"
#include "common/call_command.h"
#include "common/test_env.h"
#include "shell/settings.h"
#include "service_world.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::account {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// What a successful apply reports while no core runs; pulls hand it back as msg.
const std::string SAVED = "配置已保存（内核未运行）";

// Signs in through the fake, then lets each test set the whole data directory and choose the
// cloud's next answer. Tests compare complete directory listings, so a stray temporary file fails
// them as surely as a wrong store.
class Sync : public test::ServiceWorld {
 protected:
  void SetUp() override {
    test::ServiceWorld::SetUp();
    auto r = auth_login("user@example.com", "pass1234");
    ASSERT_TRUE(r) << r.error();
  }

  // sync_pack returns the payload as JSON text inside a JSON object, so it needs a second parse.
  json pack() const { return json::parse(sync_pack()["payload"].get<std::string>()); }

  // Every regular file of the data directory but the ones apply_config and the sign-in keep.
  Files data_files() const {
    // Keyed by path relative to the data directory. Backups and leftover temporary files are
    // included, directories are not, so a directory put there to block a write does not show up in
    // a comparison.
    Files out;
    for (auto& e : fs::recursive_directory_iterator(env.data())) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), env.data()).string();
      if (rel == "config.yaml" || rel == "app.log" || rel == "auth.json") continue;
      out[rel] = test::slurp(e.path());
    }
    return out;
  }
  void clear_data() const {
    // auth.json stays, because it holds the sign-in made in SetUp and removing it would make the
    // next sync call fail as signed out.
    for (auto& e : fs::directory_iterator(env.data()))
      if (e.path().filename() != "auth.json") fs::remove_all(e.path());
    fs::create_directories(env.data() / "subs");
  }
  // Replaces the directory's content instead of adding to it, so nothing from an earlier case can
  // satisfy or spoil the next one.
  void seed(const Files& files) const {
    clear_data();
    for (auto& [rel, bytes] : files) env.write(rel, bytes);
  }
  // The next /sync/pull answers data.
  void cloud_holds(const json& data) const {
    // Wraps data in the service's usual ok envelope. Use cloud_answers when the reply text itself
    // matters, such as nesting that a json value cannot carry.
    fake->fault({{"server", "account"}, {"path", "/api/v1/sync/pull"}, {"kind", "status"},
                 {"body", {{"ok", true}, {"data", data}}}});
  }
  // The next /sync/pull answers this reply text as it is.
  void cloud_answers(const std::string& text) const {
    fake->fault({{"server", "account"}, {"path", "/api/v1/sync/pull"}, {"kind", "status"}, {"body", text}});
  }
  // The sync member of the sign-in file, or null when nothing was stored.
  json stored_sync() const { return load_auth_file().value("sync", json()); }
};

// Exactly bytes long: 2 for "# ", 1 for the line break, the rest filler, so 50 gives 47 y's. bytes
// must be at least 3, as the unsigned subtraction would wrap below that.
std::string yaml_of(size_t bytes) { return "# " + std::string(bytes - 3, 'y') + "\n"; }

// An index entry as it stands on disk, with no yaml member; the text lives in a file of its own
// and joins the entry only in a pack.
json sub_item(const std::string& id, const std::string& url) {
  return {{"id", id}, {"name", "订阅 " + id}, {"url", url}, {"updated", 1}, {"nodes", 2}, {"groups", 1},
          {"flow_used", nullptr}, {"flow_total", nullptr}, {"flow_expire", nullptr}};
}

// The password contains the id, which lets the round trip test look for it both in the store and
// in the log.
subs::LandingItem landing_node(const std::string& id) {
  return {.id = id, .name = "落地 " + id, .server = "10.0.0.1", .port = "1080", .username = "u",
          .password = "pw-" + id};
}

TEST_F(Sync, ThePackCarriesTheStoresAsTheyAre) {
  struct Case {
    const char* name;
    Files files;
    json settings;
    json active;
    // nullopt means the item must have no yaml member at all; 0 means the member is there and
    // empty. The two differ for whoever pulls the pack.
    std::vector<std::pair<std::string, std::optional<size_t>>> yaml;  // per item: id, embedded size
    size_t landing_count = 0;
  };
  // The order of the items matters. a uses 300,000 bytes; b would bring that to 400,000 and g to
  // 390,000, and both are left out. e still fits after b was skipped, as it is empty. c, with
  // 500,000, is local and does not count. h is as large as g yet travels, so "//x/8" is handled as
  // local while "/sub/CODE-1" is handled as fetchable.
  const std::string index_budget = json_compact(json{
      {"active", "a"},
      {"items", {sub_item("a", "https://x/1"), sub_item("b", "http://x/2"), sub_item("c", "file:///home/u/c.yaml"),
                 sub_item("d", "text://粘贴"), sub_item("e", "https://x/5"), sub_item("f", "  "),
                 sub_item("g", "/sub/CODE-1"), sub_item("h", "//x/8")}}});
  // The inner keys are given out of order and hold mixed types, to show that an unknown member
  // survives as a value. The yaml member must give way to the text of subs/k.yaml.
  json extra = sub_item("k", "https://x/k");
  extra["extra"] = {{"z", 1}, {"a", json::array({1, "二"})}};
  extra["yaml"] = "stale text of an earlier version";
  // Has no file under subs, so its item is expected without yaml.
  json bare = sub_item("n", "https://x/n");
  // Case 4 is used again by index after the loop, so a case added before it means changing that
  // index. The settings of case 2 start with a UTF-8 byte order mark, which the reader has to
  // skip; its allow_lan and ui_mode stay at home, while null and a number held as text travel
  // unchecked, since checks on values happen in the pull.
  const Case cases[] = {
      {"no stores at all", {}, json::object(), "", {}},
      {"the budget goes to fetchable subscriptions in index order; local ones always travel",
       {{"subs/index.json", index_budget},
        {"subs/a.yaml", yaml_of(300'000)},
        {"subs/b.yaml", yaml_of(100'000)},
        {"subs/c.yaml", yaml_of(500'000)},
        {"subs/d.yaml", yaml_of(1'000)},
        {"subs/e.yaml", ""},
        {"subs/f.yaml", yaml_of(50)},
        {"subs/g.yaml", yaml_of(90'000)},
        {"subs/h.yaml", yaml_of(90'000)}},
       json::object(),
       "a",
       {{"a", 300'000}, {"b", std::nullopt}, {"c", 500'000}, {"d", 1'000}, {"e", 0}, {"f", 50},
        {"g", std::nullopt}, {"h", 90'000}}},
      {"only the synced settings, with any value",
       {{"settings.json", "\xEF\xBB\xBF" + json_compact(json{{"mode", "global"}, {"allow_lan", true}, {"tun", nullptr},
                                                             {"ui_mode", "simple"}, {"test_timeout", "8000"}})}},
       {{"mode", "global"}, {"tun", nullptr}, {"test_timeout", "8000"}},
       "",
       {}},
      {"settings that are not an object", {{"settings.json", "[1,2]"}}, json::object(), "", {}},
      {"unknown members travel, a stale yaml member does not",
       {{"subs/index.json", json_compact(json{{"active", nullptr}, {"items", {extra, bare}}, {"more", 1}})},
        {"subs/k.yaml", "proxies: []\n"}},
       json::object(),
       nullptr,
       {{"k", 12}, {"n", std::nullopt}}},
      {"an index that is not an object", {{"subs/index.json", "[]"}}, json::object(), "", {}},
      {"a landing store with nodes",
       {{"landing.json",
         subs::landing_store_text({.enabled = true, .current = "l1", .items = {landing_node("l1"), landing_node("l2")}})}},
       json::object(),
       "",
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.files);
    json r = sync_pack();
    json p = json::parse(r["payload"].get<std::string>());
    // Parsing and writing the payload again must give the same bytes.
    EXPECT_EQ(r["payload"], json_compact(p)) << "compact, keys sorted at every level";
    EXPECT_EQ(r["size"], r["payload"].get<std::string>().size());
    EXPECT_EQ(p["v"], 2);
    EXPECT_TRUE(p["client_ts"].is_number_unsigned());
    EXPECT_EQ(p["settings"], c.settings);
    EXPECT_EQ(r["settings_count"], c.settings.size());
    EXPECT_EQ(r["landing_count"], c.landing_count);
    // Nothing has been pushed or pulled since the sign-in, so the stored revision counts as 0.
    EXPECT_EQ(r["revision"], 0);
    // With no landing store the section is still sent, with all three members at their defaults.
    if (c.landing_count == 0) EXPECT_EQ(p["landing"], json({{"current", ""}, {"enabled", false}, {"items", json::array()}}));
    EXPECT_EQ(p["subs"]["active"], c.active);
    // Fatal on purpose: the loop below indexes the items by the expected list and must not run
    // past the end.
    ASSERT_EQ(p["subs"]["items"].size(), c.yaml.size());
    for (size_t i = 0; i < c.yaml.size(); ++i) {
      const json& item = p["subs"]["items"][i];
      SCOPED_TRACE(c.yaml[i].first);
      EXPECT_EQ(item["id"], c.yaml[i].first);
      if (c.yaml[i].second) {
        ASSERT_TRUE(item.contains("yaml"));
        // Compared with the file's bytes first, then its length, so the sizes in the table are
        // checked against the files as well.
        EXPECT_EQ(item["yaml"].get<std::string>(), env.read("subs/" + c.yaml[i].first + ".yaml"));
        EXPECT_EQ(item["yaml"].get<std::string>().size(), *c.yaml[i].second);
      } else {
        EXPECT_FALSE(item.contains("yaml"));
      }
    }
  }
  // The members of an item travel unchanged, the pack's own yaml added.
  seed(cases[4].files);
  // extra still carries its stale yaml text, so want replaces that one member and leaves the rest
  // for an exact comparison.
  json items = pack()["subs"]["items"];
  json want = extra;
  want["yaml"] = "proxies: []\n";
  EXPECT_EQ(items[0], want);
}

TEST_F(Sync, ThePackHoldsRawUtf8AndTheStoredRevision) {
  seed({{"subs/index.json", json_compact(json{{"active", "s"}, {"items", {sub_item("s", "file:///香港.yaml")}}})},
        {"subs/s.yaml", "proxies:\n  - {name: 香港 01, type: socks5, server: h, port: 1}\n"}});
  // A revision that is not a number is handed on as it is by both sync_pack and sync_state. The
  // preview differs: it counts a stored revision it cannot use as 0.
  set_auth_member("sync", {{"at", 5}, {"revision", "tampered"}});
  json r = sync_pack();
  std::string payload = r["payload"];
  EXPECT_NE(payload.find("订阅 s"), std::string::npos);
  EXPECT_NE(payload.find("香港 01"), std::string::npos);
  // Looks for a backslash followed by u, the start of an escaped character. Escapes would still
  // parse to the same text, so the checks above on raw text and this one guard the payload's form
  // and size.
  EXPECT_EQ(payload.find("\\u"), std::string::npos);
  EXPECT_EQ(r["revision"], "tampered");
  EXPECT_EQ(sync_state(), json({{"at", 5}, {"logged_in", true}, {"revision", "tampered"}}));
}

TEST_F(Sync, UnsafeIdsCarryNoYamlAndNothingOutsideSubsIsRead) {
  json items = json::array();
  // The length argument keeps the NUL inside the id; without it the string would stop after n.
  // Device names and backslashes are refused on this platform too, since a pack may be pulled on
  // another.
  const std::vector<std::string> ids = {"..", "../outside", "a/b", "a\\b", "c:", "CON", "con.txt", "LPT1", "x.",
                                        "x ", "q?", std::string("n\0ul", 4), "ok"};
  for (auto& id : ids) items.push_back(sub_item(id, "text://t"));
  // Two files are there to be found. From subs, "../outside" plus ".yaml" leads to outside.yaml,
  // and CON.yaml exists, so both ids go without yaml because of their names and not for lack of a
  // file.
  seed({{"subs/index.json", json_compact(json{{"active", "ok"}, {"items", items}})},
        {"outside.yaml", "SECRET OUTSIDE"},
        {"subs/CON.yaml", "device name"},
        {"subs/ok.yaml", "proxies: []\n"}});
  json p = pack();
  // The items stay listed; losing the text does not drop the entry.
  ASSERT_EQ(p["subs"]["items"].size(), ids.size());
  for (auto& item : p["subs"]["items"]) {
    SCOPED_TRACE(item["id"].get<std::string>());
    EXPECT_EQ(item.contains("yaml"), item["id"] == "ok");
  }
  EXPECT_EQ(p.dump().find("SECRET"), std::string::npos);
}

TEST_F(Sync, APushStoresTheRevisionItWasGiven) {
  // Takes the newest request to the account server, so call it before another command sends one.
  auto body_of_last_push = [&] { return json::parse(fake->requests("account").back()["body"].get<std::string>()); };

  seed({{"settings.json", R"({"mode":"global"})"}});
  json packed = sync_pack();
  // The arguments are the base revision, the payload text, the client time and force. The cloud is
  // empty, so base 0 is accepted and becomes revision 1.
  auto r = sync_push_request(0, packed["payload"], 42, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"conflict", false}, {"revision", 1}}));
  EXPECT_EQ(stored_sync()["revision"], 1);
  EXPECT_GT(stored_sync()["at"].get<uint64_t>(), 0u);
  // The payload goes out as a JSON string inside the body, not as a nested object; the fake's
  // state below shows it unpacked.
  EXPECT_EQ(body_of_last_push(), json({{"client_ts", 42}, {"force", false}, {"payload", packed["payload"]}, {"revision", 0}}));
  EXPECT_EQ(fake->state()["sync"]["user@example.com"]["payload"]["settings"], json({{"mode", "global"}}));

  // Replies without a usable revision store the one that was sent.
  for (json reply : {json{{"ok", true}, {"data", json::object()}}, json{{"ok", true}},
                     json{{"ok", true}, {"data", {{"revision", -3}}}}, json{{"ok", true}, {"data", {{"revision", 2.0}}}}}) {
    // The four replies are an empty data object, no data at all, a negative revision and 2.0. The
    // last shows that a whole number written as a float is not taken as a revision either.
    SCOPED_TRACE(reply.dump());
    fake->fault({{"server", "account"}, {"path", "/api/v1/sync/push"}, {"kind", "status"}, {"body", reply}});
    auto again = sync_push_request(7, "{}", 1, false);
    ASSERT_TRUE(again) << again.error();
    // 7 is the base that was sent, and it differs from the 1 stored above, so the value can come
    // neither from the reply nor from the file.
    EXPECT_EQ(*again, json({{"conflict", false}, {"revision", 7}}));
    EXPECT_EQ(stored_sync()["revision"], 7);
  }
}

TEST_F(Sync, AConflictIsAnsweredFromTheTopOfTheBodyAndStoresNothing) {
  ASSERT_TRUE(sync_push_request(0, R"({"v":2})", 1, false));
  // Each accepted push adds one: base 0 gives 1 and base 1 gives 2. The client time 2 sent here is
  // what the conflict later reports as server_client_ts.
  ASSERT_TRUE(sync_push_request(1, R"({"v":2})", 2, false));  // the cloud is at revision 2
  // The pushes above stored revision 2. Going back to 1 plays a machine that has missed the last
  // push, and at 9 is a mark that any rewrite would change.
  set_auth_member("sync", {{"at", 9}, {"revision", 1}});
  json slot = fake->state()["sync"]["user@example.com"];

  auto r = sync_push_request(1, R"({"v":2})", 3, false);
  // A conflict is a successful result with conflict set, not an error, so the caller can offer a
  // choice.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"conflict", true}, {"server_client_ts", 2}, {"server_revision", 2},
                      {"server_size", slot["size"]}, {"server_updated_at", slot["updated_at"]}}));
  EXPECT_EQ(stored_sync(), json({{"at", 9}, {"revision", 1}}));

  // What each member becomes when the 409 body does not supply it. Unreadable text and an array
  // give all of these; the object gives server_revision 5 and leaves the rest at their defaults.
  const json defaults = {{"conflict", true}, {"server_client_ts", 0}, {"server_revision", 0}, {"server_size", 0},
                         {"server_updated_at", nullptr}};
  for (json body : {json("not json {"), json({{"ok", false}, {"server_revision", 5}}), json::array({1})}) {
    SCOPED_TRACE(body.dump());
    fake->fault({{"server", "account"}, {"path", "/api/v1/sync/push"}, {"kind", "status"}, {"status", 409}, {"body", body}});
    auto c = sync_push_request(1, "{}", 3, false);
    ASSERT_TRUE(c) << c.error();
    json want = defaults;
    if (body.is_object()) want["server_revision"] = 5;
    EXPECT_EQ(*c, want);
    EXPECT_EQ(stored_sync(), json({{"at", 9}, {"revision", 1}}));
  }

  // With force the same outdated base 1 is accepted, and the result is one past the cloud's 2, not
  // one past the base.
  auto forced = sync_push_request(1, R"({"v":2})", 4, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, json({{"conflict", false}, {"revision", 3}}));
}

TEST_F(Sync, PushFailuresKeepTheSignInAndTheStoredRevision) {
  set_auth_member("sync", {{"at", 9}, {"revision", 4}});
  struct {
    json fault;
    // Empty where just the NETWORK prefix is checked, as the rest of a connection failure's text
    // is not fixed.
    std::string error;
  } cases[] = {
      {{{"kind", "status"}, {"body", {{"ok", false}, {"code", "UNAUTHORIZED"}, {"msg", "登录已失效"}}}},
       "UNAUTHORIZED|登录已失效"},
      {{{"kind", "status"}, {"status", 401}, {"body", "<html>no</html>"}}, "UNAUTHORIZED|登录已失效，请重新登录"},
      {{{"kind", "status"}, {"status", 500}, {"body", ""}}, "SERVER|服务返回 500，请稍后重试"},
      {{{"kind", "status"}, {"body", {{"ok", false}}}}, "SERVER|操作失败"},
      {{{"kind", "close"}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json f = c.fault;
    // The rows hold what differs; the target is the same for all and is filled in here.
    f["server"] = "account";
    f["path"] = "/api/v1/sync/push";
    fake->fault(f);
    auto r = sync_push_request(4, "{}", 1, false);
    ASSERT_FALSE(r);
    if (c.error.empty()) EXPECT_TRUE(r.error().starts_with("NETWORK|")) << r.error();
    else EXPECT_EQ(r.error(), c.error);
    // Two of the failures are UNAUTHORIZED, and even those keep the token: a failed push reports
    // the problem and leaves signing out to others.
    EXPECT_FALSE(load_token().empty());
    EXPECT_EQ(stored_sync(), json({{"at", 9}, {"revision", 4}}));
  }
}

// empty follows the revision and not the payload: the third row has revision 3 and no payload, and
// is not empty. newer means the cloud's revision is above the local one, so 3 against 2 is newer
// and 3 against 3 is not. "7", 1.5 and a stored -1 count as 0 and are not converted, while size is
// passed on unchecked, even as "big".
TEST_F(Sync, ThePreviewComparesTheRevisions) {
  struct {
    json data;
    json stored;  // the local SyncState
    json want;
  } cases[] = {
      {{{"revision", 0}, {"payload", nullptr}, {"size", 0}, {"updated_at", nullptr}},
       nullptr,
       {{"empty", true}, {"local_revision", 0}, {"newer", false}, {"revision", 0}, {"size", 0}, {"updated_at", nullptr}}},
      {{{"revision", 3}, {"payload", {{"v", 2}}}, {"size", 10}, {"updated_at", "2025-01-02 03:04:05"}},
       {{"at", 1}, {"revision", 2}},
       {{"empty", false}, {"local_revision", 2}, {"newer", true}, {"revision", 3}, {"size", 10},
        {"updated_at", "2025-01-02 03:04:05"}}},
      {{{"revision", 3}}, {{"revision", 3}},
       {{"empty", false}, {"local_revision", 3}, {"newer", false}, {"revision", 3}, {"size", 0}, {"updated_at", nullptr}}},
      {{{"revision", "7"}, {"size", "big"}}, {{"revision", -1}},
       {{"empty", true}, {"local_revision", 0}, {"newer", false}, {"revision", 0}, {"size", "big"}, {"updated_at", nullptr}}},
      {{{"revision", 1.5}}, {{"revision", 1}},
       {{"empty", true}, {"local_revision", 1}, {"newer", false}, {"revision", 0}, {"size", 0}, {"updated_at", nullptr}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // null stands for no stored state. The member has to be erased, since an earlier row or
    // sign-in could have left one.
    if (c.stored.is_null()) {
      json a = load_auth_file();
      a.erase("sync");
      ASSERT_TRUE(save_auth_file(a));
    } else {
      set_auth_member("sync", c.stored);
    }
    cloud_holds(c.data);
    auto r = sync_preview();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(Sync, ThroughTheCommandTable) {
  // As a page sends them: parsed from text, so the numbers are unsigned.
  auto r = test::call_command("sync_push", json::parse(R"({"revision":0,"payload":"{}","clientTs":5,"force":false})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["revision"], 1);
  // The page's key is clientTs; client_ts is the name used in the request body. The missing key is
  // reported without pushing, which is why the state and the preview below still say revision 1.
  auto bad = test::call_command("sync_push", json::parse(R"({"revision":0,"payload":"{}","client_ts":5,"force":false})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "command sync_push missing required key clientTs");
  auto state = test::call_command("sync_state", json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["revision"], 1);
  EXPECT_EQ((*state)["logged_in"], true);
  auto preview = test::call_command("sync_preview", json::object());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["revision"], 1);
  EXPECT_TRUE(test::call_command("sync_pack", json::object()));
}

// ---- pulls ----

// The machine before the pull, and what the cloud holds.
const std::string OLD_SETTINGS = "{\n  \"allow_lan\": true,\n  \"mode\": \"rule\",\n  \"toast_seconds\": 3\n}";
// The landing text and the index are produced by the program's own writers, so the readers accept
// them and a refusal can be put down to the pulled pack.
const std::string OLD_LANDING = subs::landing_store_text({.enabled = false, .current = "l1", .items = {landing_node("l1")}});
const std::string OLD_INDEX = json_compact(json{{"active", "old1"}, {"items", {sub_item("old1", "https://old/1")}}});
const std::string OLD_YAML = "proxies: []\n";

// Built from the constants above. Those are initialised in the order they stand in this file, so
// this has to remain below them.
const Files OLD = {{"settings.json", OLD_SETTINGS},
                   {"landing.json", OLD_LANDING},
                   {"subs/index.json", OLD_INDEX},
                   {"subs/old1.yaml", OLD_YAML}};
// Left by an earlier pull: only a pull that applies may replace them.
const Files EARLIER_BAKS = {{"settings.json.bak", R"({"mode":"direct"})"},
                            {"landing.json.bak", subs::landing_store_text({})},
                            {"subs/index.json.bak", R"({"active":"","items":[]})"},
                            {"subs/old1.yaml.bak", "proxies: []\n# earlier\n"}};
// insert does not overwrite an existing key, which does no harm here as the two sets share none.
Files old_with_earlier_baks() {
  Files f = OLD;
  f.insert(EARLIER_BAKS.begin(), EARLIER_BAKS.end());
  return f;
}

// Covers the cases a pull has to tell apart: new0 and new1 have no file yet, while old1 replaces
// one. new1 is at index 1 and active, so a test that breaks the yaml of items[1] breaks the config
// that gets applied. allow_lan false and tun null are there to be passed over.
json pulled_pack() {
  json landing = subs::landing_store_to_value({.enabled = true, .current = "l2", .items = {landing_node("l2")}});
  json new0 = sub_item("new0", "https://new/0"), new1 = sub_item("new1", "https://new/1"),
       old1 = sub_item("old1", "https://old/1");
  new0["yaml"] = "proxies: []\n# new0\n";
  new1["yaml"] = "proxies: []\n# new1\n";
  old1["yaml"] = "proxies: []\n# old1 from the cloud\n";
  return {{"client_ts", 1},
          {"landing", landing},
          {"settings", {{"allow_lan", false}, {"mode", "global"}, {"toast_seconds", 9}, {"tun", nullptr}}},
          {"subs", {{"active", "new1"}, {"items", {new0, new1, old1}}}},
          {"v", 2}};
}

// allow_lan is not synced; a null switch is not what the program writes.
const std::string PULLED_SETTINGS = R"({"allow_lan":true,"mode":"global","toast_seconds":9})";
// Follows the pack itself, so the expected file moves with pulled_pack.
std::string pulled_landing() { return json_compact(pulled_pack()["landing"]); }
std::string pulled_index() {
  json subs = pulled_pack()["subs"];
  // The texts go to files of their own and must not remain in the index.
  for (json& i : subs["items"]) i.erase("yaml");
  return json_compact(subs);
}

TEST_F(Sync, APullThatDoesNotApplyLeavesEveryStoreAndEveryEarlierBackup) {
  struct Row {
    const char* name;
    std::function<void(json& pack)> change;  // of the pulled pack
    // Created as directories after seeding. A file cannot be opened for writing where a directory
    // stands, which makes that one step fail without touching permissions.
    std::vector<std::string> blocked;        // temporary siblings made directories, so their write fails
    std::string error;                       // a prefix
  };
  // The rows stop the pull at successive points, so the later ones have more to undo. When new1
  // fails, settings and landing have been written; when the index fails, old1 has been overwritten
  // as well. The last row writes everything and fails on the broken yaml of the active
  // subscription.
  const Row rows[] = {
      {"settings write fails", nullptr, {"settings.tmp"}, "SERVER|写 settings.json 失败："},
      {"landing without items", [](json& p) { p["landing"].erase("items"); }, {}, "SERVER|云端落地配置格式不对"},
      {"landing that its reader would refuse", [](json& p) { p["landing"]["items"][0]["port"] = 1080; }, {},
       "SERVER|云端落地配置格式不对"},
      {"landing write fails", nullptr, {"landing.tmp"}, "SERVER|写 landing.json 失败："},
      {"index that its reader would refuse", [](json& p) { p["subs"]["items"][1]["nodes"] = 1.5; }, {},
       "SERVER|云端订阅索引格式不对"},
      {"subscription file fails", nullptr, {"subs/new1.tmp"}, "SERVER|写订阅文件失败：new1: "},
      {"an overwritten subscription file and then the index fail", nullptr, {"subs/index.tmp"},
       "SERVER|写 subs/index.json 失败："},
      {"a backup copy fails", nullptr, {"subs/old1.yaml.bak.new"}, "SERVER|写 subs/old1.yaml.bak 失败："},
      {"apply_config fails", [](json& p) { p["subs"]["items"][1]["yaml"] = "proxies: [unclosed\n"; }, {},
       "CONFIG|应用云端配置失败，已回滚：订阅配置解析失败"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeds again for each row, which also removes the blocking directories of the row before.
    seed(old_with_earlier_baks());
    for (auto& b : row.blocked) fs::create_directories(env.data() / b);
    // The cloud offers revision 5, so a stored 2 afterwards shows that the failed pull did not
    // move it. Had it moved, the next preview would say there is nothing newer.
    set_auth_member("sync", {{"at", 1}, {"revision", 2}});
    json p = pulled_pack();
    if (row.change) row.change(p);
    cloud_holds({{"revision", 5}, {"payload", p}, {"size", 100}, {"updated_at", "2025-06-01 00:00:00"}});

    auto r = sync_pull();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    EXPECT_EQ(stored_sync()["revision"], 2);
    // One comparison covers the restored stores, the untouched earlier backups, the removal of new
    // files and the absence of temporary ones.
    EXPECT_EQ(data_files(), old_with_earlier_baks());
  }
}

TEST_F(Sync, APullThatAppliesReplacesTheBackupsOfWhatItWrote) {
  seed(old_with_earlier_baks());
  set_auth_member("sync", {{"at", 1}, {"revision", 2}});
  json p = pulled_pack();
  cloud_holds({{"revision", 5}, {"payload", p}, {"size", 100}, {"updated_at", "2025-06-01 00:00:00"}});
  auto r = sync_pull();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"applied", true}, {"msg", SAVED}, {"revision", 5}, {"updated_at", "2025-06-01 00:00:00"}}));
  EXPECT_EQ(stored_sync()["revision"], 5);
  // A backup holds what the pull replaced, not what the earlier backup held. new0 and new1 have
  // none, because there was no file before them, and old1 has one.
  Files want = {{"settings.json", PULLED_SETTINGS},
                {"landing.json", pulled_landing()},
                {"subs/index.json", pulled_index()},
                {"settings.json.bak", OLD_SETTINGS},
                {"landing.json.bak", OLD_LANDING},
                {"subs/index.json.bak", OLD_INDEX},
                {"subs/old1.yaml.bak", OLD_YAML}};
  // Adds the text of all three items, old1 with the cloud's version.
  for (size_t i = 0; i < 3; ++i) {
    const json& item = p["subs"]["items"][i];
    want["subs/" + item["id"].get<std::string>() + ".yaml"] = item["yaml"];
  }
  EXPECT_EQ(data_files(), want);
  // Named once, for a synced key with a bad value. allow_lan also differs in the pack, but it is
  // not synced and gets no line.
  EXPECT_EQ(test::count_of(log(), "[sync] 云端设置的 tun 不是本程序会写的值，保留本机的\n"), 1u) << log();
}

TEST_F(Sync, ANullPayloadOrRevisionZeroChangesNothing) {
  for (json data : {json{{"revision", 5}, {"payload", nullptr}}, json{{"revision", 0}, {"payload", pulled_pack()}},
                    json{{"revision", 5}}, json{{"revision", "5"}, {"payload", pulled_pack()}}, json("odd")}) {
    // Either a missing payload or a revision that is not a positive number means there is nothing
    // to take. "5" is text and counts as none, and the result says revision 0 even where the cloud
    // said 5.
    SCOPED_TRACE(data.dump());
    seed(OLD);
    cloud_holds(data);
    auto r = sync_pull();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"applied", false}, {"msg", "云端还没有配置"}, {"revision", 0}}));
    // No backup files appear either, so this path ends before anything is written.
    EXPECT_EQ(data_files(), OLD);
  }
}

// The payload is JSON text and is not parsed a second time, so it offers no sections. Landing and
// subscriptions are left alone, without backups, yet the settings are still written, and the pull
// counts as applied.
TEST_F(Sync, APayloadThatIsNotAnObjectRewritesTheSettingsAndApplies) {
  seed(OLD);
  cloud_holds({{"revision", 3}, {"payload", "{\"v\":2}"}});
  auto r = sync_pull();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"applied", true}, {"msg", SAVED}, {"revision", 3}, {"updated_at", nullptr}}));
  Files want = OLD;
  // Same values in compact form: the file changes from the indented text and so gets a backup of
  // it.
  want["settings.json"] = json_compact(json::parse(OLD_SETTINGS));
  want["settings.json.bak"] = OLD_SETTINGS;
  EXPECT_EQ(data_files(), want);
  EXPECT_EQ(stored_sync()["revision"], 3);
}

// A reply holding the pack with the value at "@DEEP@" replaced by an array nested depth levels deep:
// written as text, since no tree that deep can be written out.
std::string reply_with_deep_value(json pack, size_t depth) {
  std::string text = json_compact(json{{"ok", true}, {"data", {{"payload", pack}, {"revision", 5}}}});
  // The 8 characters are the placeholder and its quotes. If the pack lacks it, find gives npos and
  // replace throws, so a mistake in a test does not pass as a shallow reply.
  text.replace(text.find("\"@DEEP@\""), 8, std::string(depth, '[') + std::string(depth, ']'));
  return text;
}

TEST_F(Sync, AValueNestedTooDeepInAnySectionRefusesThePullAndChangesNothing) {
  // Includes members the pull has no use for, such as extra, since the limit covers the whole
  // reply and not just the parts that are read.
  const std::function<void(json&)> places[] = {
      [](json& p) { p["settings"]["mode"] = "@DEEP@"; },
      [](json& p) { p["settings"]["sub_auto_hours"] = "@DEEP@"; },
      [](json& p) { p["landing"]["items"][0]["name"] = "@DEEP@"; },
      [](json& p) { p["landing"]["extra"] = "@DEEP@"; },
      [](json& p) { p["subs"]["items"][0]["extra"] = "@DEEP@"; },
      [](json& p) { p["subs"]["active"] = "@DEEP@"; },
  };
  // 130 is just past the limit of 128 and the others are far past it, where a reader that recursed
  // before counting could run out of stack.
  for (size_t depth : {50'000u, 100'000u, 130u}) {
    for (size_t i = 0; i < std::size(places); ++i) {
      SCOPED_TRACE(std::to_string(depth) + " levels at place " + std::to_string(i));
      seed(old_with_earlier_baks());
      json p = pulled_pack();
      places[i](p);
      cloud_answers(reply_with_deep_value(p, depth));
      auto r = sync_pull();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "SERVER|返回的内容嵌套超过 128 层");
      EXPECT_EQ(data_files(), old_with_earlier_baks());
    }
  }
}

TEST_F(Sync, PulledSettingsAreTakenOnlyWithValuesTheProgramWrites) {
  struct Row {
    // Used in place of the pack's whole settings section, so a row's keys are the only ones
    // pulled.
    json settings;  // pulled
    // Merged over the old settings below. An empty object means the refused key was not there
    // before and must not appear; mode and toast_seconds, which the machine has, keep rule and 3.
    json want;      // settings.json afterwards
    std::string refused;  // the keys the log line names, "" for no line
  } rows[] = {
      {{{"mode", "weird"}}, {{"mode", "rule"}}, "mode"},
      {{{"mode", ""}}, {{"mode", "rule"}}, "mode"},
      {{{"mode", 1}}, {{"mode", "rule"}}, "mode"},
      {{{"mode", nullptr}}, {{"mode", "rule"}}, "mode"},
      {{{"mode", "Global"}}, {{"mode", "rule"}}, "mode"},
      {{{"tun", "true"}}, json::object(), "tun"},
      {{{"tun", 1}}, json::object(), "tun"},
      {{{"uwp_loopback", nullptr}}, json::object(), "uwp_loopback"},
      {{{"test_timeout", "8000"}}, json::object(), "test_timeout"},
      {{{"test_timeout", 0}}, json::object(), "test_timeout"},
      {{{"test_timeout", -1}}, json::object(), "test_timeout"},
      {{{"test_timeout", 8000.5}}, json::object(), "test_timeout"},
      {{{"test_timeout", 600'001}}, json::object(), "test_timeout"},
      {{{"toast_seconds", 61}}, {{"toast_seconds", 3}}, "toast_seconds"},
      {{{"toast_seconds", {5}}}, {{"toast_seconds", 3}}, "toast_seconds"},
      {{{"sub_auto_hours", 8'761}}, json::object(), "sub_auto_hours"},
      {{{"sub_auto_hours", true}}, json::object(), "sub_auto_hours"},
      // Good values are taken beside bad ones, which the one line names together.
      {{{"mode", "direct"}, {"test_timeout", 600'000}, {"toast_seconds", 0}, {"sub_auto_hours", 8'760},
        {"tun", false}, {"uwp_loopback", true}},
       {{"mode", "direct"}, {"test_timeout", 600'000}, {"toast_seconds", 0}, {"sub_auto_hours", 8'760},
        {"tun", false}, {"uwp_loopback", true}},
       ""},
      {{{"mode", "global"}, {"tun", "yes"}, {"toast_seconds", -5}, {"test_timeout", 4000}},
       {{"mode", "global"}, {"toast_seconds", 3}, {"test_timeout", 4000}},
       "toast_seconds、tun"},
  };
  // The rows mark the edges: 600,000 is taken for test_timeout and 600,001 is not, 8,760 and 8,761
  // do the same for sub_auto_hours, and toast_seconds takes 0 but not 61 or -5. A refused value
  // does not fail the pull.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings.dump());
    seed(OLD);
    json p = pulled_pack();
    p["settings"] = row.settings;
    cloud_holds({{"revision", 5}, {"payload", p}});
    std::string before = log();
    auto r = sync_pull();
    ASSERT_TRUE(r) << r.error();
    json want = {{"allow_lan", true}, {"mode", "rule"}, {"toast_seconds", 3}};
    want.update(row.want);
    EXPECT_EQ(env.read("settings.json"), json_compact(want));
    // Keeps just what this pull added, so lines from before it are not counted.
    std::string lines = log().substr(before.size());
    if (row.refused.empty())
      EXPECT_EQ(lines.find("[sync]"), std::string::npos) << lines;
    else
      EXPECT_EQ(test::count_of(lines, "[sync] 云端设置的 " + row.refused + " 不是本程序会写的值，保留本机的\n"), 1u)
          << lines;
  }
}

TEST_F(Sync, PulledLandingNodesThatTheFormWouldRefuseAreDroppedAndLongNamesCut) {
  seed(OLD);
  // An empty name keeps the one landing_node gives.
  auto node = [](const std::string& id, const std::string& server, const std::string& port, std::string name = "") {
    subs::LandingItem i = landing_node(id);
    i.server = server;
    i.port = port;
    if (!name.empty()) i.name = std::move(name);
    return i;
  };
  // One character of three bytes followed by ASCII, so a cut at 256 bytes would give a different
  // text from a cut at 256 characters.
  const std::string long_name = "长" + std::string(2'000'000, 'n');
  subs::LandingStore pulled{.enabled = true, .current = "bad-port", .items = {
      node("ok", "10.0.0.1", "1080"),
      node("blank-server", "  ", "1080"),
      node("empty-server", "", "1080"),
      node("blank-port", "10.0.0.1", " "),
      node("bad-port", "10.0.0.1", "1080\nbind-address: '*'"),
      node("far-port", "10.0.0.1", "65536"),
      node("hex-port", "10.0.0.1", "0x50"),
      node("padded", " 10.0.0.2 ", " 443 "),
      node("long", "10.0.0.3", "1", long_name),
      node("cjk", "10.0.0.4", "2", std::string("节") + std::string(300, 'x')),
  }};
  json p = pulled_pack();
  p["landing"] = subs::landing_store_to_value(pulled);
  cloud_holds({{"revision", 5}, {"payload", p}});
  auto r = sync_pull();
  ASSERT_TRUE(r) << r.error();
  auto stored = subs::parse_landing_store(env.read("landing.json"));
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (auto& i : stored->items) ids.push_back(i.id);
  // Six of the ten are dropped: blank or empty server, blank port, a port with a second line,
  // 65536 and 0x50. The padded node is kept, as its blanks are trimmed before the check and it is
  // stored trimmed.
  EXPECT_EQ(ids, (std::vector<std::string>{"ok", "padded", "long", "cjk"}));
  EXPECT_EQ(stored->current, "bad-port") << "the choice stays; it names no node now";
  EXPECT_EQ(stored->items[1].server, "10.0.0.2");
  EXPECT_EQ(stored->items[1].port, "443");
  // 256 characters are the first one and 255 n's, which is 258 bytes. The 301 characters of the
  // next name are cut in the same way.
  EXPECT_EQ(stored->items[2].name, "长" + std::string(255, 'n'));
  EXPECT_EQ(stored->items[3].name, "节" + std::string(255, 'x'));
  EXPECT_EQ(test::count_of(log(), "[sync] 云端落地有 6 个节点的地址或端口不对，已丢弃\n"), 1u) << log();
  EXPECT_EQ(test::count_of(log(), "[sync] 云端落地有 2 个节点的名称超过 256 字，已截短\n"), 1u) << log();
  // The name had two million characters, so this fails if the log line quoted it.
  EXPECT_LT(log().size(), 10'000u);
}

TEST_F(Sync, APulledSubscriptionTextPastTheDownloadLimitIsNotWritten) {
  // The fixed parts are 15 bytes: 12 for the first line, 2 for "# " and 1 for the last line break.
  // The text is valid yaml of exactly the length asked for, provided that is 15 or more.
  auto text_of = [](size_t bytes) { return "proxies: []\n# " + std::string(bytes - 15, 'y') + "\n"; };
  // One large text a pull: two of them would pass the pull's own reply limit.
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte past the limit" : "at the limit");
    seed(OLD);
    json p = pulled_pack();
    p["subs"]["items"][1]["yaml"] = text_of(10'485'760 + (over ? 1 : 0));
    // Moves the active choice off new1, so the config that is applied does not depend on whether
    // the large text was written.
    p["subs"]["active"] = "new0";
    cloud_holds({{"revision", 5}, {"payload", p}});
    auto r = sync_pull();
    ASSERT_TRUE(r) << r.error();
    if (over) {
      // The pull still succeeds; the text is skipped and the entry stays in the index.
      EXPECT_FALSE(fs::exists(env.data() / "subs/new1.yaml"));
    } else {
      EXPECT_EQ(fs::file_size(env.data() / "subs/new1.yaml"), 10'485'760u);
    }
    EXPECT_EQ(test::count_of(log(), "[sync] 云端订阅「new1」的内容超过 10 MiB，未写入\n"), over ? 1u : 0u) << log().substr(0, 2000);
    EXPECT_EQ(subs::load_sub_index().items.size(), 3u) << "listed, as one held back by the budget is";
  }
}

TEST_F(Sync, ARollbackNeverBringsBackAStaleBackup) {
  // Left by an earlier pull; this machine has no settings or landing nodes now.
  const Files stale = {{"settings.json.bak", R"({"mode":"direct"})"}, {"landing.json.bak", OLD_LANDING}};
  // There is a backup but no store beside it. A rollback that restored whatever .bak it found
  // would bring back the old mode and landing nodes; it has to know that this pull found no file
  // and remove what it wrote.
  seed(stale);
  json p = pulled_pack();
  p["subs"]["items"][1]["yaml"] = "proxies: [unclosed\n";
  cloud_holds({{"revision", 5}, {"payload", p}});
  auto r = sync_pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CONFIG|")) << r.error();
  EXPECT_EQ(data_files(), stale) << "everything pulled is gone, the stale copies untouched";
}

TEST_F(Sync, PulledUnsafeIdsWriteNothing) {
  seed(OLD);
  // "../../escaped" would climb from subs past the data directory to the test's root, which is why
  // the search below starts at the root.
  const std::vector<std::string> ids = {"..", "a/b", "a\\b", "c:", "CON.txt", "x.", "../../escaped"};
  json p = pulled_pack();
  json items = json::array();
  for (size_t i = 0; i < ids.size(); ++i) {
    json item = sub_item(ids[i], "https://x");
    // A marker that can be searched for in every file, config.yaml and the log included, whatever
    // name it might have been written under.
    item["yaml"] = "UNSAFE-" + std::to_string(i);
    items.push_back(item);
  }
  p["subs"] = {{"active", ""}, {"items", items}};
  cloud_holds({{"revision", 4}, {"payload", p}});
  auto r = sync_pull();
  ASSERT_TRUE(r) << r.error();
  for (auto& e : fs::recursive_directory_iterator(env.root()))
    if (e.is_regular_file()) EXPECT_EQ(test::slurp(e.path()).find("UNSAFE-"), std::string::npos) << e.path();
  Files files = data_files();
  // subs/old1.yaml was there before. The pulled list does not name it, and the pull leaves it in
  // place.
  for (auto& [rel, _] : files) EXPECT_FALSE(rel.starts_with("subs/") && rel.ends_with(".yaml") && rel != "subs/old1.yaml") << rel;
  // The ids are listed; no reader will ever use them as file names.
  EXPECT_EQ(json::parse(files["subs/index.json"])["items"].size(), ids.size());
}

TEST_F(Sync, SettingsChangedDuringPullsAreAllKept) {
  seed({{"settings.json", R"({"mode":"rule"})"}});
  // Gives the cloud a revision 1 with a payload, so each pull below applies and rewrites
  // settings.json instead of ending early.
  json packed = sync_pack();
  ASSERT_TRUE(sync_push_request(0, packed["payload"], 1, false));
  constexpr int kChanges = 40;
  // A pull and settings_set both read the settings, change them and write them back. If the two
  // could interleave, one would write back a copy without the other's key, and some of the 40
  // would be missing.
  std::thread pulls([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(sync_pull());
  });
  for (int i = 0; i < kChanges; ++i) EXPECT_TRUE(shell::settings_set({{"k" + std::to_string(i), i}}));
  // Joined before the settings are read, so the check sees the result of the last pull as well.
  pulls.join();
  json s = shell::load_settings();
  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(s["k" + std::to_string(i)], i) << i;
}

TEST_F(Sync, PullsNeedTheSignInAndPassFailuresOn) {
  fake->fault({{"server", "account"}, {"path", "/api/v1/sync/pull"}, {"kind", "close"}});
  seed(OLD);
  auto r = sync_pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("NETWORK|")) << r.error();
  EXPECT_EQ(data_files(), OLD);

  // Signing out also drops the stored revision, as the state at the end shows: a later sign-in
  // does not start from this account's number.
  auth_logout();
  auto signed_out = sync_pull();
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().starts_with("UNAUTHORIZED|")) << signed_out.error();
  EXPECT_EQ(data_files(), OLD);
  EXPECT_EQ(sync_state(), json({{"at", 0}, {"logged_in", false}, {"revision", 0}}));
}

TEST_F(Sync, AFullRoundTripThroughTheFakeRestoresTheSameStores) {
  seed({{"settings.json", R"({"mode":"global","toast_seconds":5,"allow_lan":true})"},
        {"landing.json", subs::landing_store_text({.enabled = true, .current = "l1", .items = {landing_node("l1")}})},
        {"subs/index.json", json_compact(json{{"active", "s1"}, {"items", {sub_item("s1", "text://粘贴")}}})},
        {"subs/s1.yaml", "proxies: []\n# 粘贴的\n"}});
  // The payload is pushed exactly as packed, with the pack's own client_ts and base revision 0.
  json packed = sync_pack();
  ASSERT_TRUE(sync_push_request(0, packed["payload"], packed["client_ts"], false));
  Files before = data_files();

  // Plays a second machine with the same sign-in: different local settings, no landing nodes and
  // no subscriptions.
  seed({{"settings.json", R"({"allow_lan":false,"ui_mode":"simple"})"}});
  auto r = sync_pull();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["revision"], 1);
  Files after = data_files();
  // The synced mode and toast_seconds come from the cloud, while allow_lan and ui_mode stay as
  // this machine had them, although the first machine had allow_lan true.
  EXPECT_EQ(json::parse(after["settings.json"]),
            json({{"allow_lan", false}, {"mode", "global"}, {"toast_seconds", 5}, {"ui_mode", "simple"}}));
  // The password does travel in the pack, so it has to come back whole, and the last check makes
  // sure that neither direction logged it.
  EXPECT_EQ(subs::parse_landing_store(after["landing.json"])->items[0].password, "pw-l1");
  EXPECT_EQ(after["subs/s1.yaml"], before["subs/s1.yaml"]);
  EXPECT_EQ(subs::load_sub_index().active, "s1");
  // Nothing of the pack reaches the log.
  EXPECT_EQ(log().find("pw-l1"), std::string::npos);
}

}  // namespace
}  // namespace qv::account
