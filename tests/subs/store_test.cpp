/*
 * Exercises the subscription index, the landing store and the per-subscription YAML files through
 * real files in a temporary data directory. Each test makes its TestEnv before touching a store,
 * because the loaders take no path and read from that directory. The reader tests feed whole files
 * and expect either the full content or the store's default, and the save tests compare bytes with
 * golden files. The remaining tests cover which ids may become file names, the mode of the files,
 * failed writes, and readers and writers running at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/test_env.h"
#include "main/commands.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::subs {
namespace {
namespace fs = std::filesystem;
using test::TestEnv;

std::string golden(const char* name) { return test::slurp(fs::path(QV_TEST_DATA_DIR) / "subs" / name); }

// Covers what the writer has to get right: a quote to escape, text outside ASCII, a negative
// expiry, and an item whose three flow values are absent. It must match index.golden.json, so a
// change here needs the same change there.
SubIndex sample_index() {
  SubIndex index;
  index.active = "s1700000000000";
  index.items.push_back({"s1700000000000", "机场 \"A\"", "https://example.com/sub?token=x", 1700000000, 12, 3,
                         1073741824ull, 107374182400ull, -1});
  index.items.push_back({"migrated-1690000000", "已迁移的订阅", "", 1690000000, 0, 0, {}, {}, {}});
  return index;
}

// The port "+01080" and the blanks in the password must come back untouched, and UINT64_MAX is the
// largest latency that fits. The golden file, the landing_state answer and the concurrency test
// all depend on these values.
LandingStore sample_landing() {
  LandingStore s;
  s.enabled = true;
  s.current = "l1700000000001";
  s.items.push_back(
      {"l1700000000001", "家宽 美西", "203.0.113.7", "+01080", "u", " p@ss:word ", "http", true, 0});
  s.items.push_back({"l2", "", "h.example", "1080", "", "", "socks5", false, UINT64_MAX});
  return s;
}

struct ReadCase {
  std::string name, text;
  bool reads;  // false: the store's default
};

// An item with every member, to which each case adds or changes one.
std::string index_with_item(const std::string& members) {
  // The extra members must begin with a comma, as they go right after the last one. Naming a
  // member that is already there makes a duplicate.
  return R"({"active": "a", "items": [{"id": "a", "name": "n", "url": "u", "updated": 1, "nodes": 2, "groups": 3)" +
         members + "}]}";
}

TEST(SubStore, ReaderIsStrictAndAnyFaultGivesTheEmptyIndex) {
  // The numbers sit on both sides of each limit: 18446744073709551615 is the largest unsigned
  // 64-bit value and one more is refused; 9223372036854775808 is one above the largest signed one.
  // 1.0 is refused as well, so a count must be written as an integer.
  ReadCase cases[] = {
      {"plain", index_with_item(""), true},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + index_with_item(""), true},
      {"unknown member", index_with_item(R"(, "yaml": "proxies: []")"), true},
      {"flow values", index_with_item(R"(, "flow_used": 5, "flow_total": null, "flow_expire": -1)"), true},
      {"u64 max", index_with_item(R"(, "flow_total": 18446744073709551615)"), true},
      {"white space after", index_with_item("") + " \n\t", true},
      {"no url",
       R"({"active": "", "items": [{"id": "a", "name": "n", "updated": 1, "nodes": 2, "groups": 3}]})",
       false},
      {"updated -1",
       R"({"active": "", "items": [{"id": "a", "name": "n", "url": "", "updated": -1, "nodes": 2, "groups": 3}]})",
       false},
      {"nodes 1.5",
       R"({"active": "", "items": [{"id": "a", "name": "n", "url": "", "updated": 1, "nodes": 1.5, "groups": 3}]})",
       false},
      {"nodes 1.0",
       R"({"active": "", "items": [{"id": "a", "name": "n", "url": "", "updated": 1, "nodes": 1.0, "groups": 3}]})",
       false},
      {"groups as text",
       R"({"active": "", "items": [{"id": "a", "name": "n", "url": "", "updated": 1, "nodes": 1, "groups": "3"}]})",
       false},
      {"flow_used -1", index_with_item(R"(, "flow_used": -1)"), false},
      {"flow_total too big", index_with_item(R"(, "flow_total": 18446744073709551616)"), false},
      {"flow_expire beyond i64", index_with_item(R"(, "flow_expire": 9223372036854775808)"), false},
      {"member twice in an item", index_with_item(R"(, "name": "again")"), false},
      {"member twice at the top", R"({"active": "", "active": "", "items": []})", false},
      {"no active", R"({"items": []})", false},
      {"items not a list", R"({"active": "", "items": {}})", false},
      {"item not an object", R"({"active": "", "items": [1]})", false},
      {"trailing text", index_with_item("") + " x", false},
      {"not UTF-8", R"({"active": "\xff", "items": []})", false},
      {"empty file", "", false},
  };
  TestEnv env;
  EXPECT_TRUE(load_sub_index().items.empty());  // no file at all
  for (auto& c : cases) {
    env.write("subs/index.json", c.text);
    SubIndex idx = load_sub_index();
    // Every readable case has exactly one item, so a non-empty list means the file was accepted.
    EXPECT_EQ(!idx.items.empty(), c.reads) << c.name;
    if (!c.reads) {
      // Many faulty texts name "a" as active. Finding "" shows that nothing read before the fault
      // is kept.
      EXPECT_EQ(idx.active, "") << c.name;
    }
  }
}

TEST(SubStore, ReadsMembersAndSavesTheExactBytes) {
  TestEnv env;
  env.write("subs/index.json", index_with_item(R"(, "flow_expire": -1, "extra": true)"));
  SubIndex idx = load_sub_index();
  ASSERT_EQ(idx.items.size(), 1u);
  const Sub& s = idx.items[0];
  EXPECT_EQ(s.url, "u");
  EXPECT_EQ(s.updated, 1u);
  EXPECT_EQ(s.groups, 3u);
  // An absent value stays absent and does not become 0, while the expiry of -1 is kept as a real
  // value.
  EXPECT_FALSE(s.flow_used.has_value());
  EXPECT_EQ(s.flow_expire, -1);

  save_sub_index(sub_index_path(), sample_index());
  EXPECT_EQ(env.read("subs/index.json"), golden("index.golden.json"));
  // The new text goes to this sibling first and then takes the index's place, so none may be left
  // over after a save.
  EXPECT_FALSE(fs::exists(env.data() / "subs" / "index.tmp"));
  SubIndex back = load_sub_index();
  // Writing out what was read gives the same bytes, so reading loses nothing that the file holds.
  EXPECT_EQ(sub_index_text(back), golden("index.golden.json"));

  save_sub_index(sub_index_path(), SubIndex{});
  EXPECT_EQ(env.read("subs/index.json"), "{\n  \"active\": \"\",\n  \"items\": []\n}");
}

TEST(SubStore, FailedSaveLeavesThePreviousIndex) {
  TestEnv env;
  save_sub_index(sub_index_path(), sample_index());
  // A directory blocks the name for any user, root included, which permission bits would not do.
  fs::create_directories(env.data() / "subs" / "index.tmp");  // the sibling cannot be written
  save_sub_index(sub_index_path(), SubIndex{});
  EXPECT_EQ(env.read("subs/index.json"), golden("index.golden.json"));
}

TEST(SubStore, OnlyPlainFileNamesBecomeSubscriptionFiles) {
  // Near misses of the refused names below: a dot in the middle, "con1" and "COM", which only
  // resemble device names, and a leading dash.
  const char* accepted[] = {"s1700000000000", "migrated-1690000000", "a.b", "节点", "con1", "COM", "-x"};
  TestEnv env;
  for (const char* id : accepted) {
    auto p = sub_yaml_path(id);
    ASSERT_TRUE(p.has_value()) << id;
    EXPECT_EQ(*p, env.data() / "subs" /
                      fs::path(reinterpret_cast<const char8_t*>((std::string(id) + ".yaml").c_str())));
    ASSERT_TRUE(write_sub_yaml(id, "proxies: []\n", false).has_value()) << id;
    EXPECT_EQ(read_sub_yaml(id), "proxies: []\n");
    // The second write goes through the sibling file and has other content, so reading it back
    // proves that the old file was replaced.
    ASSERT_TRUE(write_sub_yaml(id, "proxies: [a]\n", true).has_value()) << id;
    EXPECT_EQ(read_sub_yaml(id), "proxies: [a]\n");
    EXPECT_FALSE(fs::exists(env.data() / "subs" / (std::string(id) + ".tmp").c_str()));
    delete_sub_yaml(id);
    EXPECT_FALSE(read_sub_yaml(id).has_value()) << id;
  }
  // Refused are separators of either kind, a colon, control characters, wildcards and quotes, a
  // trailing dot or blank, and Windows device names in any case, with or without an extension. The
  // name with a zero byte needs its length of 3; otherwise it would be cut to "a".
  const std::string refused[] = {"",    ".",         "..",  "../x", "..\\x",   "a/b", "a\\b", "C:x",
                                 "x:y", {"a\0b", 3}, "x\n", "CON",  "con.txt", "Nul", "lpt1", "COM9.x",
                                 "a.",  "a ",        "a*b", "a?",   "<a>",     "a|b", "\"a\""};
  // A write that fails answers the system's error text.
  fs::create_directories(env.data() / "subs" / "taken.yaml");
  // A directory of that name defeats both ways of writing: opening the file directly and moving
  // the sibling over it.
  for (bool atomic : {false, true}) {
    auto w = write_sub_yaml("taken", "x", atomic);
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().find("os error"), std::string::npos) << w.error();
  }
  // A file where a traversing id would point: it is never read, replaced or deleted.
  env.write("x.yaml", "keep");
  for (const std::string& id : refused) {
    auto p = sub_yaml_path(id);
    ASSERT_FALSE(p.has_value()) << id;
    EXPECT_NE(p.error().find("订阅 id"), std::string::npos);
    EXPECT_FALSE(read_sub_yaml(id).has_value()) << id;
    EXPECT_FALSE(write_sub_yaml(id, "evil", true).has_value()) << id;
    EXPECT_FALSE(write_sub_yaml(id, "evil", false).has_value()) << id;
    delete_sub_yaml(id);
    // delete_sub_yaml gives no result to check, so the untouched file is the evidence. From subs,
    // "../x" plus ".yaml" would lead exactly here.
    EXPECT_EQ(env.read("x.yaml"), "keep") << id;
  }
}

// They hold proxy passwords: private to the user. A first write that fails leaves no empty file.
TEST(SubStore, SubscriptionFilesArePrivateAndAFailedWriteLeavesNone) {
  TestEnv env;
  ::umask(022);
  for (bool atomic : {false, true}) {
    std::string id = atomic ? "s2" : "s1";
    ASSERT_TRUE(write_sub_yaml(id, "proxies: []\n", atomic));
    struct stat st {};
    ASSERT_EQ(::stat((env.data() / "subs" / (id + ".yaml")).c_str(), &st), 0);
    // Under the umask of 022 an ordinary new file would get 0644, so 0600 must have been asked for
    // explicitly. Both ways of writing are checked because they create their files separately.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << id;
  }
  // A disk that fills up part way: here a file-size limit.
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first 4096 of the 100,000 bytes still fit, so the failure comes after the file exists and
  // holds data. The limit is restored before any assertion, because a failing ASSERT would return
  // and leave it in force for later tests.
  auto w = write_sub_yaml("s3", std::string(100'000, '#'), false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(w);
  // Error 27 is EFBIG on Linux, the file-too-large error that the limit causes.
  EXPECT_NE(w.error().find("os error 27"), std::string::npos) << w.error();
  EXPECT_FALSE(fs::exists(env.data() / "subs" / "s3.yaml"));
}

TEST(LandingStore, ReaderIsStrictAndAnyFaultGivesTheDefaultStore) {
  const std::string item =
      R"("id": "l1", "name": "n", "server": "h", "port": "1080", "username": "", "password": "")";
  auto store = [&](const std::string& extra) {
    return R"({"enabled": true, "current": "l1", "items": [{)" + item + extra + "}]}";
  };
  // Here null is refused for latency, protocol and udp, although leaving them out gives their
  // defaults; the index above accepts null for a flow value. The port must be text, so the number
  // 1080 is a fault.
  ReadCase cases[] = {
      {"defaults for protocol, udp, latency", store(""), true},
      {"byte-order mark", "\xEF\xBB\xBF" + store(""), true},
      {"unknown members",
       R"({"x": 1, "enabled": true, "current": "l1", "items": [{)" + item + R"(, "y": [1]}]})", true},
      {"compact as a cloud pull writes it", R"({"current":"l1","enabled":true,"items":[{)" + item + "}]}",
       true},
      {"latency null", store(R"(, "latency": null)"), false},
      {"latency negative", store(R"(, "latency": -1)"), false},
      {"protocol null", store(R"(, "protocol": null)"), false},
      {"udp null", store(R"(, "udp": null)"), false},
      {"udp as text", store(R"(, "udp": "true")"), false},
      {"port as a number",
       R"({"enabled": true, "current": "l1", "items": [{"id": "l1", "name": "n", "server": "h", "port": 1080, "username": "", "password": ""}]})",
       false},
      {"no password",
       R"({"enabled": true, "current": "l1", "items": [{"id": "l1", "name": "n", "server": "h", "port": "1", "username": ""}]})",
       false},
      {"member twice", store(R"(, "server": "other")"), false},
      {"no enabled", R"({"current": "", "items": []})", false},
      {"enabled null", R"({"enabled": null, "current": "", "items": []})", false},
      {"trailing text", store("") + "}", false},
      // The root, items and the node hold three of the 128 levels.
      {"an unknown member nested to the limit",
       store(R"(, "y": )" + std::string(125, '[') + std::string(125, ']')), true},
      {"one level deeper", store(R"(, "y": )" + std::string(126, '[') + std::string(126, ']')), false},
      {"100,000 levels", store(R"(, "y": )" + std::string(100'000, '[') + std::string(100'000, ']')), false},
  };
  TestEnv env;
  for (auto& c : cases) {
    env.write("landing.json", c.text);
    LandingStore s = load_landing_store();
    // The readable cases all say enabled true while the default is false, so this flag tells which
    // of the two was returned.
    EXPECT_EQ(s.enabled, c.reads) << c.name;
    EXPECT_EQ(s.items.size(), c.reads ? 1u : 0u) << c.name;
    if (c.reads) {
      EXPECT_EQ(s.items[0].protocol, "socks5") << c.name;
      EXPECT_EQ(s.items[0].udp, false) << c.name;
      EXPECT_EQ(s.items[0].latency, 0u) << c.name;
    } else {
      EXPECT_EQ(s.current, "") << c.name;
    }
  }
}

TEST(LandingStore, SavesTheExactBytesAndAnswersLandingStateInKeyOrder) {
  TestEnv env;
  save_landing_store(landing_store_path(), sample_landing());
  EXPECT_EQ(env.read("landing.json"), golden("landing.golden.json"));
  EXPECT_FALSE(fs::exists(env.data() / "landing.tmp"));
  // A round trip through the reader: the odd port, the blanks in the password and the largest
  // latency all survive.
  EXPECT_EQ(landing_store_text(load_landing_store()), golden("landing.golden.json"));

  const app::Command* cmd = app::find_command("landing_state");
  ASSERT_TRUE(cmd && cmd->body);
  json args = json::object();
  auto answer = cmd->body(app::Args(&args, ""));
  ASSERT_TRUE(answer.has_value());
  // The answer has its keys in alphabetical order, at the top and in each item, while the file
  // begins with "enabled". The password is part of the answer.
  EXPECT_EQ(
      json_compact(*answer),
      R"({"current":"l1700000000001","enabled":true,"items":[)"
      R"({"id":"l1700000000001","latency":0,"name":"家宽 美西","password":" p@ss:word ","port":"+01080",)"
      R"("protocol":"http","server":"203.0.113.7","udp":true,"username":"u"},)"
      R"({"id":"l2","latency":18446744073709551615,"name":"","password":"","port":"1080","protocol":"socks5",)"
      R"("server":"h.example","udp":false,"username":""}]})");

  env.write("landing.json", R"({"enabled": true, "current": "", "items": [{"latency": null}]})");
  // The single bad item costs the whole store: enabled was true in the file, but the answer is the
  // default with the landing off.
  EXPECT_EQ(json_compact(landing_state()), R"({"current":"","enabled":false,"items":[]})");

  save_landing_store(landing_store_path(), LandingStore{});
  EXPECT_EQ(env.read("landing.json"), "{\n  \"enabled\": false,\n  \"current\": \"\",\n  \"items\": []\n}");
}

// Savers share the store's "tmp" sibling; without the store lock two of them interleave their
// bytes and publish a mixed file, which then reads as an empty store and loses every entry.
TEST(StoreLocks, ConcurrentSaversNeverPublishAMixedFile) {
  TestEnv env;
  // 300 entries make the file long enough for writers to overlap in the middle of a save.
  SubIndex big;
  for (int i = 0; i < 300; ++i)
    big.items.push_back({"s" + std::to_string(i),
                         "订阅 " + std::to_string(i),
                         "https://x/" + std::to_string(i),
                         1,
                         2,
                         3,
                         {},
                         {},
                         {}});
  LandingStore landing = sample_landing();
  // Repeats the two sample nodes until there are 302. Their ids are then no longer unique, which
  // the reader accepts, so the count alone shows an intact file.
  for (int i = 0; i < 300; ++i) landing.items.push_back(LandingItem(landing.items[i % 2]));
  std::string yaml(64 << 10, 'x');

  // save writes one complete version marked by the writer's number. intact may run at any moment
  // and must find some complete version, no matter whose.
  struct Store {
    std::function<void(int)> save;
    std::function<bool()> intact;
  } stores[] = {
      {[&](int w) {
         // Each writer changes its own copy, as the threads share the original.
         SubIndex mine = big;
         mine.active = "w" + std::to_string(w);
         save_sub_index(sub_index_path(), mine);
       },
       [&] { return load_sub_index().items.size() == big.items.size(); }},
      {[&](int w) {
         LandingStore mine = landing;
         mine.current = "w" + std::to_string(w);
         save_landing_store(landing_store_path(), mine);
       },
       [&] { return load_landing_store().items.size() == landing.items.size(); }},
      {[&](int w) { (void)write_sub_yaml("s1", std::string(yaml.size(), static_cast<char>('a' + w)), true); },
       [&] {
         auto t = read_sub_yaml("s1");
         // Each writer fills the text with one letter, a to f, so a second letter means two saves
         // were mixed. The length is compared first, which also keeps the look at the first
         // character off an empty text.
         return t && t->size() == yaml.size() && t->find_first_not_of((*t)[0]) == std::string::npos;
       }},
  };
  for (auto& store : stores) {
    // One save before the reader starts: a missing file would load as an empty store and be
    // counted as mixed.
    store.save(0);
    std::atomic<bool> done{false};
    // The reader only counts, and the expectation is checked on the main thread after it has been
    // joined.
    std::atomic<int> mixed{0};
    std::thread reader([&] {
      while (!done)
        if (!store.intact()) ++mixed;
    });
    std::vector<std::thread> writers;
    // Six writers with 30 saves each make 180 replacements of every store while the reader keeps
    // loading it.
    for (int w = 0; w < 6; ++w)
      writers.emplace_back([&, w] {
        for (int k = 0; k < 30; ++k) store.save(w);
      });
    // The writers are joined before the reader is told to stop, so it keeps watching until the
    // very last save.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // One more look with no writer left, to show that the final state is complete too.
    EXPECT_TRUE(store.intact());
  }
}

}  // namespace
}  // namespace qv::subs
