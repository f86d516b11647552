// The subscription commands on a private data directory, with subscriptions served on loopback and
// the core not running (so every change ends in "配置已保存（内核未运行）").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "common/test_env.h"
#include "main/commands.h"
#include "shell/files.h"
#include "shell/settings.h"
#include "subs/content.h"
#include "subs/sub_commands.h"
#include "subs/sub_server.h"
#include "subs/sub_store.h"

namespace qv::subs {
namespace {
namespace fs = std::filesystem;
using test_server::SubServer;

const std::string SAVED = "配置已保存（内核未运行）";

// Builds a configuration with nodes n0 to n(nodes-1) on ports from 1000 and one group, so tests
// expect a group count of 1. The group refers to n0, so nodes must be at least 1. The leading
// mixed-port line gives strip_listener_keys something to work on when stored text is compared.
std::string yaml_with(int nodes) {
  std::string y = "mixed-port: 1\nproxies:\n";
  for (int i = 0; i < nodes; ++i)
    y += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 127.0.0.9, port: " + std::to_string(1000 + i) + "}\n";
  return y + "proxy-groups:\n  - {name: g, type: select, proxies: [n0]}\nrules:\n  - MATCH,g\n";
}

// Entries written straight into the store, as an earlier run would have left them.
void seed(const std::vector<Sub>& items, const std::string& active) {
  // Each file holds two nodes whatever s.nodes says, so a test can make index and file disagree. A
  // failed ASSERT here leaves seed alone; the calling test carries on.
  for (const Sub& s : items) ASSERT_TRUE(write_sub_yaml(s.id, yaml_with(2), false));
  save_sub_index(sub_index_path(), SubIndex{active, items});
}

// Counts files on disk rather than index entries, so a file left behind by a failed or repeated
// import shows up. The iterator throws if the subs folder is absent.
size_t yaml_files() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(shell::data_dir() / "subs")) n += e.path().extension() == ".yaml";
  return n;
}

// The /a route reads status_, nodes_, name_ and userinfo_ at each request, so a test changes the
// next answer by assigning to them. The handler runs on the server's thread: the two numbers are
// atomic, while the strings are assigned between commands, when no download is under way.
class SubCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.http.Get("/a", [this](const httplib::Request&, httplib::Response& w) {
      if (status_ != 200) {
        w.status = status_;
        return;
      }
      w.set_header("Subscription-Userinfo", userinfo_);
      // An empty name_ leaves the header out altogether, which is how a test gets an answer that
      // carries no name.
      if (!name_.empty()) w.set_header("profile-name", name_);
      w.set_content(yaml_with(nodes_), "text/yaml");
    });
    // A second address with neither a name nor traffic figures, unaffected by status_ and nodes_.
    srv_.http.Get("/plain", [](const httplib::Request&, httplib::Response& w) { w.set_content(yaml_with(1), "text/yaml"); });
    srv_.start();
  }
  std::string log() const { return env_.read("app.log"); }
  // Reloads the index from disk on each call and returns a copy. For an unknown id it records a
  // failure and returns an empty Sub, so the checks that follow still run.
  Sub only(const std::string& id) {
    for (const Sub& s : load_sub_index().items)
      if (s.id == id) return s;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }

  test::TestEnv env_;
  SubServer srv_;
  std::atomic<int> status_ = 200;
  std::atomic<int> nodes_ = 2;
  // Percent-encoded on the wire; the tests expect the decoded name 机场 in messages and in the
  // index.
  std::string name_ = "%E6%9C%BA%E5%9C%BA";
  // Used traffic is upload plus download, so these figures are stored as flow_used 3, flow_total
  // 30 and flow_expire 99.
  std::string userinfo_ = "upload=1; download=2; total=30; expire=99";
};

TEST_F(SubCommands, AddStoresTheDownloadAndMakesItActive) {
  // The blanks and newline around the address must be trimmed: the stored url is compared with the
  // bare one below.
  auto r = sub_add("  " + srv_.url("/a?token=t") + " \n", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已导入「机场」· 2 个节点 · " + SAVED);
  SubIndex index = load_sub_index();
  ASSERT_EQ(index.items.size(), 1u);
  const Sub& s = index.items[0];
  EXPECT_EQ(index.active, s.id);
  EXPECT_TRUE(s.id.starts_with("s"));
  EXPECT_EQ(s.name, "机场");
  EXPECT_EQ(s.url, srv_.url("/a?token=t"));
  // updated is in seconds while the clock gives milliseconds. The casts to double avoid unsigned
  // wrap-around in the difference, and 5 seconds allow for a slow run.
  EXPECT_NEAR(static_cast<double>(s.updated), static_cast<double>(shell::now_millis() / 1000), 5);
  EXPECT_EQ(s.nodes, 2u);
  EXPECT_EQ(s.groups, 1u);
  EXPECT_EQ(s.flow_used, 3u);
  EXPECT_EQ(s.flow_total, 30u);
  EXPECT_EQ(s.flow_expire, 99);
  EXPECT_EQ(read_sub_yaml(s.id), strip_listener_keys(yaml_with(2)));
  // Activating an entry writes config.yaml even though no core is there to load it.
  EXPECT_TRUE(fs::exists(env_.data() / "config.yaml"));
  EXPECT_NE(log().find("] [sub] 导入 机场 · 2 节点 · " + SAVED + "\n"), std::string::npos);
}

TEST_F(SubCommands, TableEntriesReachTheBodies) {
  // Goes through the command table instead of calling the functions directly, so names and
  // argument keys are checked too. args is the lambda's own copy and outlives the body call that
  // receives a pointer to it.
  auto run = [](const char* name, json args) { return app::find_command(name)->body(app::Args(&args, "")); };
  // An explicit null for activate must be accepted as if the argument had not been given.
  EXPECT_EQ(run("sub_add", {{"url", srv_.url("/a")}, {"activate", nullptr}}), json("已导入「机场」· 2 个节点 · " + SAVED));
  EXPECT_EQ(run("sub_add", {{"url", "ftp://x"}}).error(), "订阅地址必须以 http 开头");
  json rows = *run("subs_list", json::object());
  ASSERT_EQ(rows.size(), 1u);
  // The server sends the same two nodes again, so the update succeeds but reports no change.
  EXPECT_EQ((*run("subs_update_one", {{"id", rows[0]["id"]}}))["changed"], false);
  EXPECT_EQ(run("sub_use", {{"id", "none"}}).error(), "订阅不存在");
}

// The bad addresses include U+0085 and U+3000 in UTF-8, so a check for ASCII blanks alone would
// not pass. The literal is split before "b" because a hex escape would otherwise swallow that
// letter as another digit.
TEST_F(SubCommands, AddRefusesOtherSchemesAndKeepsEverythingOnAFailedDownload) {
  EXPECT_EQ(sub_add("ftp://h/sub", std::nullopt).error(), "订阅地址必须以 http 开头");
  // Shorter than the required prefix, so the scheme check has to cope with input of fewer than
  // four characters.
  EXPECT_EQ(sub_add("htt", std::nullopt).error(), "订阅地址必须以 http 开头");
  // Control characters and spaces inside the address: refused before any request.
  for (const std::string& bad : {srv_.url("/a b"), srv_.url("/a\tb"), srv_.url("/a\r\nHost: x"), srv_.url("/a\x7F"),
                                 srv_.url("/a\xC2\x85" "b"), srv_.url("/a\xE3\x80\x80" "b")})
    EXPECT_EQ(sub_add(bad, std::nullopt).error(), "订阅地址无效：含有控制字符或空格") << bad;
  EXPECT_TRUE(srv_.targets().empty());
  // No route matches, so the server answers 404. Neither an index entry nor a YAML file may remain
  // afterwards.
  auto r = sub_add(srv_.url("/missing"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("下载失败：")) << r.error();
  EXPECT_TRUE(load_sub_index().items.empty());
  EXPECT_EQ(yaml_files(), 0u);
}

TEST_F(SubCommands, AddWithActivateFalse) {
  // activate=false is overridden when there is no active entry; the second add, with one already
  // active, leaves the choice alone.
  ASSERT_TRUE(sub_add(srv_.url("/plain"), false));
  std::string first = load_sub_index().active;
  EXPECT_FALSE(first.empty()) << "nothing was active, so the new entry is";
  ASSERT_TRUE(sub_add(srv_.url("/a"), false));
  SubIndex index = load_sub_index();
  ASSERT_EQ(index.items.size(), 2u);
  EXPECT_EQ(index.active, first);
  // Without a name from the server the host and port name it.
  EXPECT_EQ(index.items[0].name, srv_.url("").substr(7));
}

TEST_F(SubCommands, AddingAKnownAddressRefreshesThatEntryInPlace) {
  ASSERT_TRUE(sub_add(srv_.url("/a"), std::nullopt));
  std::string id = load_sub_index().items[0].id;
  ASSERT_TRUE(sub_add(srv_.url("/plain"), std::nullopt));
  nodes_ = 5;
  name_ = "renamed";
  userinfo_ = "download=7";  // no total: the stored figures stay
  // The address matches the first entry, so its id is kept and it ends up active, although another
  // subscription was added in between.
  auto r = sub_add(srv_.url("/a"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已更新「renamed」· 5 个节点 · " + SAVED);
  SubIndex index = load_sub_index();
  ASSERT_EQ(index.items.size(), 2u);
  EXPECT_EQ(index.active, id);
  Sub s = only(id);
  EXPECT_EQ(s.name, "renamed");
  EXPECT_EQ(s.nodes, 5u);
  // Still 3 from the first download: a header without a total is ignored as a whole, otherwise
  // this would be 7.
  EXPECT_EQ(s.flow_used, 3u);
  EXPECT_EQ(read_sub_yaml(id), strip_listener_keys(yaml_with(5)));
  // One file per address; a third would mean the refresh had stored its download under a new id.
  EXPECT_EQ(yaml_files(), 2u);
}

TEST_F(SubCommands, ImportText) {
  const std::string links = "hy2://pw@127.0.0.9:8443#h\n";
  auto r = sub_import_text(" a.yaml.yml ", links);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "a.yaml");
  EXPECT_EQ((*r)["source"], "text://a.yaml");
  EXPECT_EQ((*r)["nodes"], 1);
  // The link text defines no groups, so both come from turning links into a configuration.
  EXPECT_EQ((*r)["groups"], 2);
  EXPECT_EQ((*r)["apply"], SAVED);
  EXPECT_EQ(load_sub_index().active, (*r)["id"]);
  // The default name stands in for a blank one only. ".yaml" is not blank, so it loses its
  // extension and stays empty.
  EXPECT_EQ((*sub_import_text(" ", links))["name"], "本地文件");
  EXPECT_EQ((*sub_import_text(".yaml", links))["name"], "");
  // A link with an empty path before its query is read, not skipped.
  auto path_form = sub_import_text("p", "vless://u@127.0.0.9:443/?type=ws&path=%2Fws#w\n");
  ASSERT_TRUE(path_form) << path_form.error();
  EXPECT_NE(read_sub_yaml((*path_form)["id"].get<std::string>())->find("port: 443\n"), std::string::npos);

  struct Case {
    std::string text, error;
  };
  const std::vector<Case> failures = {
      {" \n\t", "文件是空的"},
      {"proxies: []\n", "文件里没有找到任何节点"},
      {"just words", "既不是 Clash 配置，也解析不出节点链接"},
  };
  for (const auto& c : failures) EXPECT_EQ(sub_import_text("x", c.text).error(), c.error);
  // Only the beginning is compared because the rest of the message depends on the parse error.
  EXPECT_TRUE(sub_import_text("x", "proxies: [a\n").error().starts_with("不是合法的 Clash 配置："));
}

TEST_F(SubCommands, ImportFile) {
  auto put = [&](const std::string& name, const std::string& body) {
    fs::path p = env_.root() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  };
  std::string my = put("My.YAML", yaml_with(3));
  // The path is trimmed before use, and the upper-case extension is accepted and removed from the
  // name. Unlike a text import, a file called just ".yaml" keeps that as its name.
  auto r = sub_import_file(" " + my + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "My");
  EXPECT_EQ((*r)["source"], "file://" + my);
  EXPECT_EQ((*r)["nodes"], 3);
  EXPECT_EQ((*sub_import_file(put(".yaml", yaml_with(1))))["name"], ".yaml");

  struct Case {
    std::string path, error;
  };
  // The extension is judged before the content: c.json holds a valid configuration and is still
  // refused. bin.conf gets past that check and fails on its 0xFF byte, which is not valid UTF-8.
  const std::vector<Case> failures = {
      {(env_.root() / "absent.yaml").string(), "文件不存在"},
      {put("c.json", yaml_with(1)), "不支持 .json 文件，请选 .yaml / .yml / .txt"},
      {put("c.", yaml_with(1)), "不支持 . 文件，请选 .yaml / .yml / .txt"},
      {put("e.txt", "  \n"), "文件是空的"},
      {put("bin.conf", "proxies:\xff\n"), "读文件失败：stream did not contain valid UTF-8"},
  };
  for (const auto& c : failures) EXPECT_EQ(sub_import_file(c.path).error(), c.error);
}

TEST_F(SubCommands, ImportFileReadsOnlyARegularFileUpToTheLimit) {
  const uint64_t limit = 16u << 20;
  // Writes exactly size bytes: one '#' and size - 1 fillers, which is a single YAML comment. A
  // file of the permitted size therefore fails on its content, proving that it was read.
  auto sized = [&](const std::string& name, uint64_t size) {
    fs::path p = env_.root() / name;
    std::ofstream(p, std::ios::binary) << "#" << std::string(size - 1, 'x');
    return p.string();
  };
  fs::path fifo = env_.root() / "pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(env_.root() / "folder.yaml");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/dev/zero", "不是普通文件"},
      {fifo.string(), "不是普通文件"},  // no writer: a plain read would wait for ever
      {(env_.root() / "folder.yaml").string(), "不是普通文件"},
      {sized("big.yaml", limit + 1), "文件太大"},
      {sized("limit.yaml", limit), "既不是 Clash 配置，也解析不出节点链接"},  // the limit itself is read
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    expected<json, std::string> r;
    // Memory growth is measured because the right error alone would not show that an endless or
    // oversized source had been loaded first. The bound is well above the 16 MiB limit to leave
    // room for parsing.
    size_t grew = qv::test::growth_during([&] { r = sub_import_file(c.path); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_LT(grew, 200u << 20) << "held " << (grew >> 20) << " MiB";
  }
}

TEST_F(SubCommands, ListRecountsEntriesStoredWithoutACount) {
  // After the address come updated, nodes, groups and the three flow figures. s1 claims 0 nodes
  // and 9 groups, while its file has 2 and 1.
  seed({{"s1", "A", "http://x/a", 10, 0, 9}, {"s2", "B", "http://x/b", 11, 0, 4, 5, 6, 7}, {"gone", "C", "", 12, 0, 4}},
       "s2");
  // Without its file this entry cannot be recounted, so the list shows 0 nodes and the stored 4
  // groups.
  fs::remove(*sub_yaml_path("gone"));
  json rows = subs_list();
  ASSERT_EQ(rows.size(), 3u);
  // Both counts come from the file, not the index, and flow figures that were never set appear as
  // null instead of 0.
  EXPECT_EQ(rows[0], (json{{"active", false}, {"flow_expire", nullptr}, {"flow_total", nullptr},
                           {"flow_used", nullptr}, {"groups", 1}, {"id", "s1"}, {"name", "A"}, {"nodes", 2},
                           {"updated", 10}, {"url", "http://x/a"}}));
  EXPECT_EQ(rows[1]["active"], true);
  EXPECT_EQ(rows[1]["flow_used"], 5);
  EXPECT_EQ(rows[1]["flow_expire"], 7);
  EXPECT_EQ(rows[2]["nodes"], 0);
  EXPECT_EQ(rows[2]["groups"], 4);
  // The recount goes into the reply only; listing does not write it back to the index.
  EXPECT_EQ(load_sub_index().items[0].nodes, 0u);
}

TEST_F(SubCommands, ProxiesOfTheActiveSubscription) {
  // With no subscription the result is an empty structure of the same shape, not an error.
  EXPECT_EQ(sub_proxies(), (json{{"groups", json::array()}, {"proxies", json::object()}}));
  seed({{"s1", "A", "", 1, 2, 1}}, "s1");
  // Malformed entries on purpose: the later of two nodes named "a" wins, the unnamed node is
  // dropped, a type that is not text becomes "", and the number 7 disappears from the group's
  // members.
  ASSERT_TRUE(write_sub_yaml("s1",
                             "proxies:\n  - {name: z, type: http}\n  - {name: a, type: socks5}\n"
                             "  - {name: a, type: vless}\n  - {name: '', type: http}\n  - {name: n, type: 5}\n"
                             "proxy-groups:\n  - {name: g, type: select, proxies: [z, 7, a]}\n  - {name: h}\n",
                             true));
  EXPECT_EQ(sub_proxies(), json::parse(R"({
    "groups": [{"all": ["z", "a"], "name": "g", "now": "", "type": "select"},
               {"all": [], "name": "h", "now": "", "type": ""}],
    "proxies": {"a": {"type": "vless"}, "n": {"type": ""}, "z": {"type": "http"}}})"));
}

TEST_F(SubCommands, UpdateReplacesTheFileOnlyWhenTheDownloadIsGood) {
  ASSERT_TRUE(sub_add(srv_.url("/a"), std::nullopt));
  std::string id = load_sub_index().active;
  nodes_ = 3;
  // The server now sends no name, so the stored 机场 must survive into the message.
  name_ = "";
  userinfo_ = "upload=4; total=50";  // no expire: the stored one stays
  auto r = update_subscription(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "「机场」已更新 · 3 个节点 · " + SAVED);
  Sub s = only(id);
  // upload=4 with no download counts as 4 used. This header has a total, so it is taken, unlike
  // one without.
  EXPECT_EQ(s.flow_used, 4u);
  EXPECT_EQ(s.flow_total, 50u);
  EXPECT_EQ(s.flow_expire, 99);

  // A failing server: the stored subscription stays exactly as it was.
  std::string before_yaml = *read_sub_yaml(id);
  // Comparing the whole index text also catches a changed timestamp or count after the failed
  // download.
  std::string before_index = env_.read("subs/index.json");
  status_ = 500;
  EXPECT_TRUE(update_subscription(id).error().starts_with("下载失败："));
  EXPECT_EQ(read_sub_yaml(id), before_yaml);
  EXPECT_EQ(env_.read("subs/index.json"), before_index);

  EXPECT_EQ(update_subscription("nope").error(), "订阅不存在");
}

TEST_F(SubCommands, UpdateOfLocalEntries) {
  fs::path file = env_.root() / "local.yml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is imported.
  std::ofstream(file) << yaml_with(1);
  auto imported = sub_import_file(file.string());
  ASSERT_TRUE(imported) << imported.error();
  std::string id = (*imported)["id"];
  std::ofstream(file) << yaml_with(4);
  EXPECT_EQ(update_subscription(id), "「local」已重新读取 · 4 个节点 · " + SAVED);

  std::string text_id = (*sub_import_text("t", yaml_with(1)))["id"];
  std::string before = *read_sub_yaml(text_id);
  EXPECT_TRUE(update_subscription(text_id).error().starts_with("下载失败："));
  EXPECT_EQ(read_sub_yaml(text_id), before);

  // Replaces the whole index, so the two imports above are no longer listed.
  seed({{"e", "E", "", 1, 1, 1}}, "e");
  EXPECT_EQ(update_subscription("e").error(), "这条订阅没有地址");
}

TEST_F(SubCommands, UpdateAllCountsReachableAndFailedEntries) {
  EXPECT_EQ(subs_update_all().error(), "没有订阅");
  fs::path file = env_.root() / "f.yaml";
  std::ofstream(file) << yaml_with(1);
  seed({{"h", "H", srv_.url("/a"), 1, 1, 1}, {"f", "F", "file://" + file.string(), 1, 1, 1}, {"e", "E", "", 1, 1, 1}},
       "h");
  EXPECT_EQ(subs_update_all(), "更新完成：成功 1，失败 1 · " + SAVED);
  EXPECT_EQ(only("h").name, "机场");
  EXPECT_EQ(only("f").updated, 1u);
  EXPECT_NE(log().find("] [sub] 更新失败：F\n"), std::string::npos);
}

TEST_F(SubCommands, UpdateOneAppliesOnlyTheActiveEntry) {
  seed({{"act", "A", srv_.url("/plain"), 1, 1, 1}, {"other", "O", srv_.url("/a"), 1, 2, 1}}, "act");
  // The server's two nodes match what seed stored, so nothing has changed. No config.yaml appears,
  // because this entry is not the active one.
  auto r = subs_update_one("other");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"changed", false}, {"groups", 1}, {"id", "other"}, {"nodes", 2}}));
  EXPECT_FALSE(fs::exists(env_.data() / "config.yaml"));
  nodes_ = 6;
  EXPECT_EQ((*subs_update_one("other"))["changed"], true);
  ASSERT_TRUE(subs_update_one("act"));
  EXPECT_TRUE(fs::exists(env_.data() / "config.yaml"));
  EXPECT_EQ(subs_update_one("zzz").error(), "订阅不存在");
}

TEST_F(SubCommands, UseAndDelete) {
  seed({{"a", "A", "", 1, 2, 1}, {"b", "B", "", 1, 2, 1}, {"c", "C", "", 1, 2, 1}}, "a");
  EXPECT_EQ(sub_use("x").error(), "订阅不存在");
  EXPECT_EQ(sub_use("b"), SAVED);
  EXPECT_EQ(load_sub_index().active, "b");

  // Deleting the active entry hands over to a remaining one, here "A" out of A and C, and the
  // message says so. Deleting the inactive C below mentions no switch.
  EXPECT_EQ(sub_delete("b"), "已删除「B」，当前订阅已切到「A」· " + SAVED);
  EXPECT_EQ(load_sub_index().active, "a");
  EXPECT_FALSE(read_sub_yaml("b"));
  EXPECT_EQ(sub_delete("c"), "已删除「C」· " + SAVED);
  // An unknown id is not an error; the message just has an empty name.
  EXPECT_EQ(sub_delete("unknown"), "已删除「」· " + SAVED);
  EXPECT_TRUE(fs::exists(env_.data() / "config.yaml"));
  // Removing the last entry also removes the generated config.yaml.
  EXPECT_EQ(sub_delete("a"), "已删除，没有剩余订阅");
  EXPECT_FALSE(fs::exists(env_.data() / "config.yaml"));
  EXPECT_TRUE(load_sub_index().items.empty());

  // An id that is a path never reaches outside the store.
  env_.write("victim.yaml", "keep");
  // Taken literally, the id would lead from the subs folder to victim.yaml beside it.
  EXPECT_EQ(sub_delete("../victim"), "已删除，没有剩余订阅");
  EXPECT_EQ(env_.read("victim.yaml"), "keep");
}

TEST_F(SubCommands, ParallelImportsKeepEveryEntry) {
  std::vector<std::thread> ts;
  // Each import reads, extends and rewrites the same index, so unsynchronised threads would lose
  // entries. i is captured by value because the loop moves on while the threads run.
  for (int i = 0; i < 12; ++i) ts.emplace_back([i] { ASSERT_TRUE(sub_import_text("t" + std::to_string(i), yaml_with(1))); });
  for (auto& t : ts) t.join();
  SubIndex index = load_sub_index();
  ASSERT_EQ(index.items.size(), 12u);
  std::set<std::string> ids;
  for (const Sub& s : index.items) ids.insert(s.id);
  // Distinct ids matter as well as the count: two imports sharing an id would overwrite each
  // other's file.
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(yaml_files(), 12u);
}

TEST_F(SubCommands, AutoUpdateWaitsForTheIntervalOfTheActiveEntry) {
  const uint64_t now = shell::now_millis() / 1000;
  // Last updated five hours ago: with a six-hour interval it is not due at now, but exactly due at
  // now + 3600, so the boundary counts as due.
  seed({{"act", "A", srv_.url("/a?token=secret"), now - 5 * 3600, 2, 1}}, "act");
  shell::set_setting("sub_auto_hours", 6);
  auto_update_check(now);
  EXPECT_TRUE(srv_.targets().empty());
  // A floating-point number, a string, zero and a negative value all turn updating off. The check
  // runs at a time when an integer 6 would trigger it, so the silence is due to the setting.
  for (json off : {json(6.0), json("6"), json(0), json(-6)}) {
    shell::set_setting("sub_auto_hours", off);
    auto_update_check(now + 3600);
  }
  EXPECT_TRUE(srv_.targets().empty());

  shell::set_setting("sub_auto_hours", 6);
  auto_update_check(now + 3600);
  EXPECT_EQ(srv_.targets().size(), 1u);
  EXPECT_GE(only("act").updated, now);
  EXPECT_NE(log().find("] [sub] 自动更新「A」（间隔 6h）\n"), std::string::npos);
  EXPECT_NE(log().find("] [sub] 「机场」已更新 · 2 个节点 · " + SAVED + "\n"), std::string::npos);
  // The same moment again: the update has renewed the entry's time, so no second request goes out.
  auto_update_check(now + 3600);
  EXPECT_EQ(srv_.targets().size(), 1u);

  // A failure keeps the last result and logs the address without its query.
  status_ = 404;
  auto_update_check(now + 7 * 3600);
  EXPECT_NE(log().find("] [sub] 自动更新失败：下载失败：" + srv_.url("/a") + ": status code 404（保留上次结果）\n"),
            std::string::npos);
  // Searches the entire log, so the token must be missing from the success lines too, not just
  // from the failure.
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qv::subs
