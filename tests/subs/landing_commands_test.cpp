// The landing commands through the command table on a private data directory, with the core not
// running: every change that is applied ends in "配置已保存（内核未运行）" and leaves config.yaml behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/test_env.h"
#include "common/text.h"
#include "main/commands.h"
#include "shell/files.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::subs {
namespace {
namespace fs = std::filesystem;

// This is apply_config's own answer while no core runs. With the landing on, landing_save puts its
// own words in front of it; with the landing off, the answer is SAVED_OFF instead.
const std::string SAVED = "配置已保存（内核未运行）";
const std::string SAVED_OFF = "落地已保存（还没启用，点条目后面的「启用」或仪表盘的落地开关才生效）";

// Calls the command's body directly on the calling thread and returns its outcome, with no
// dispatch in between. That lets OverlappingAddsAreAllKept run it from several threads at once.
app::Outcome run(const std::string& name, const json& args) {
  return app::find_command(name)->body(app::Args(&args, ""));
}

// "protocol" is left out on purpose: a new node then gets "socks5" and an edited one keeps what it
// has. An empty id asks for a new node.
json save_args(std::string id, std::string server, std::string port) {
  return {{"id", id}, {"name", ""}, {"server", server}, {"port", port}, {"username", ""}, {"password", ""}};
}

LandingItem node(std::string id, std::string name, std::string protocol = "socks5") {
  LandingItem i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.server = "10.0.0.1";
  i.port = "1080";
  i.protocol = std::move(protocol);
  return i;
}

// One node as the pages see it.
json value_of(const LandingItem& i) { return landing_store_to_value(LandingStore{false, "", {i}})["items"][0]; }

// Commands and helpers meet only in landing.json: seed() writes it before a call, and file() and
// stored() read back what the call left there.
class LandingCommands : public ::testing::Test {
 protected:
  // A failed ASSERT inside this helper leaves the helper only; the test itself goes on.
  void seed(const LandingStore& s) { ASSERT_TRUE(write_landing_store(landing_store_path(), s)); }
  std::string file() const { return env_.read("landing.json"); }
  // value() throws when the file does not parse, which fails the test instead of comparing an
  // empty store.
  LandingStore stored() const { return parse_landing_store(file()).value(); }
  // Once written, config.yaml stays, so a test that makes several calls has to remove it before it
  // can tell which of them applied anything.
  bool applied() const { return fs::exists(env_.data() / "config.yaml"); }
  test::TestEnv env_;
};

TEST_F(LandingCommands, SaveAddsATrimmedNodeThatBecomesCurrentWithoutSwitchingOn) {
  json args = {{"id", ""},       {"name", "  "},         {"server", " 1.2.3.4 "},
               {"port", " +080 "}, {"username", " u "}, {"password", " p w "}};
  EXPECT_EQ(run("landing_save", args), json(SAVED_OFF));
  LandingStore s = stored();
  ASSERT_EQ(s.items.size(), 1u);
  const LandingItem& i = s.items[0];
  // The id is "l" followed by the time in milliseconds, so it can be checked only for its form and
  // for being at most 5 s away from now.
  EXPECT_TRUE(i.id.starts_with("l") && parse_u64(i.id.substr(1))) << i.id;
  EXPECT_NEAR(static_cast<double>(*parse_u64(i.id.substr(1))), static_cast<double>(shell::now_millis()), 5000);
  EXPECT_EQ(value_of(i), json({{"id", i.id}, {"latency", 0}, {"name", "1.2.3.4:+080"}, {"password", " p w "}, {"port", "+080"},
                               {"protocol", "socks5"}, {"server", "1.2.3.4"}, {"udp", false}, {"username", "u"}}));
  EXPECT_EQ(s.current, i.id);
  EXPECT_FALSE(s.enabled);
  // The configuration is written even though the landing stays off.
  EXPECT_TRUE(applied());

  // While the landing is on, the answer carries apply_config's.
  seed(LandingStore{true, "a", {node("a", "A")}});
  json second = save_args("", "h", "1");
  // The protocol is stored exactly as given, with neither case nor the trailing space changed.
  second["protocol"] = "HTTP ";
  EXPECT_EQ(run("landing_save", second), json("落地已保存 · " + SAVED));
  ASSERT_EQ(stored().items.size(), 2u);
  EXPECT_EQ(stored().items[1].protocol, "HTTP ");
  // A new node becomes current even when another one was current and in use.
  EXPECT_EQ(stored().current, stored().items[1].id);
}

// The port is checked as a number from 0 to 65535 after trimming, one leading plus sign being
// allowed, but it is stored as text: "00080" stays "00080". Full-width digits are not digits here.
// An empty or blank field gets the message about required fields, not the one about numbers.
TEST_F(LandingCommands, SaveRefusesBadAddressesAndPortsWithoutWriting) {
  struct Case {
    const char* server;
    const char* port;
    const char* error;  // "" = saved
  } cases[] = {
      {"h", "65535", ""},         {"h", "0", ""},           {"h", "00080", ""},
      {"h", "65536", "端口必须是数字"}, {"h", "-1", "端口必须是数字"},  {"h", "+", "端口必须是数字"},
      {"h", "-", "端口必须是数字"},     {"h", "1 2", "端口必须是数字"}, {"h", "++1", "端口必须是数字"},
      {"h", "８０", "端口必须是数字"},    {"h", "", "地址和端口必填"},   {"h", " \t ", "地址和端口必填"},
      {"  ", "80", "地址和端口必填"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + "|" + c.port);
    // Each case starts from the same single node, so a save that succeeded before cannot affect
    // the next comparison.
    seed(LandingStore{false, "", {node("a", "A")}});
    std::string before = file();
    auto r = run("landing_save", save_args("", c.server, c.port));
    // Tests the first character: an empty error text marks a case that must be saved.
    if (*c.error) {
      EXPECT_EQ(r, unexpected(std::string(c.error)));
      EXPECT_EQ(file(), before);
    } else {
      EXPECT_EQ(r, json(SAVED_OFF));
      EXPECT_EQ(stored().items.back().port, c.port);
    }
  }
}

// What the form sends replaces the stored value, even when it is empty: the old password is gone
// afterwards. Latency and the UDP flag are not sent and survive. Editing "a" also makes it current
// in place of "b".
TEST_F(LandingCommands, EditReplacesTheAddressButKeepsProtocolUdpAndLatency) {
  LandingItem a = node("a", "A", "http");
  a.udp = true;
  a.latency = 7;
  a.username = "old";
  a.password = "old-pw";
  seed(LandingStore{true, "b", {a, node("b", "B")}});
  json args = {{"id", "a"}, {"name", " 家 "}, {"server", "h2"}, {"port", "2"}, {"username", " nu "}, {"password", ""}};
  EXPECT_EQ(run("landing_save", args), json("落地已保存 · " + SAVED));
  LandingStore s = stored();
  EXPECT_EQ(value_of(s.items[0]), json({{"id", "a"}, {"latency", 7}, {"name", "家"}, {"password", ""}, {"port", "2"},
                                        {"protocol", "http"}, {"server", "h2"}, {"udp", true}, {"username", "nu"}}));
  EXPECT_EQ(s.current, "a");
  EXPECT_EQ(s.items.size(), 2u);

  // A protocol that is sent does replace the stored one.
  args["protocol"] = "socks5";
  ASSERT_TRUE(run("landing_save", args));
  EXPECT_EQ(stored().items[0].protocol, "socks5");

  std::string before = file();
  // An id that is given but unknown is an error; it does not fall back to adding a node.
  args["id"] = "nope";
  EXPECT_EQ(run("landing_save", args), unexpected(std::string("落地不存在")));
  EXPECT_EQ(file(), before);
}

// Each case: the store before, one call, its answer, and the store after (none: the file untouched).
TEST_F(LandingCommands, SelectToggleAndDeleteMoveBetweenOffOnAndNoNode) {
  // The rules behind the table: selecting switches the landing on; switching on takes the first
  // node only when current is empty and does not check whether a set one exists; deleting the
  // current node moves on to the first one left, or switches off when none is left. Deleting an
  // unknown id is no error and still writes and applies.
  struct Case {
    const char* what;
    LandingStore before;
    const char* cmd;
    json args;
    std::string answer;  // an error text when error is set
    bool error;
    // No value means the call must be refused without writing or applying anything; items_after is
    // then not looked at.
    std::optional<std::pair<bool, std::string>> after;  // enabled, current
    size_t items_after = 0;
  };
  LandingItem a = node("a", "A"), b = node("b", "B");
  const Case cases[] = {
      {"select while off switches on", {false, "b", {a, b}}, "landing_select", {{"id", "a"}}, SAVED, false, {{true, "a"}}, 2},
      {"select an unknown id", {false, "b", {a, b}}, "landing_select", {{"id", "x"}}, "落地不存在", true, std::nullopt},
      {"toggle on picks the first node", {false, "", {a, b}}, "landing_toggle", {{"enable", true}}, SAVED, false, {{true, "a"}}, 2},
      {"toggle on keeps a dangling current", {false, "x", {a, b}}, "landing_toggle", {{"enable", true}}, SAVED, false, {{true, "x"}}, 2},
      {"toggle on without nodes", {false, "", {}}, "landing_toggle", {{"enable", true}}, "还没有添加落地", true, std::nullopt},
      {"toggle off keeps current", {true, "b", {a, b}}, "landing_toggle", {{"enable", false}}, SAVED, false, {{false, "b"}}, 2},
      {"delete the current node", {true, "a", {a, b}}, "landing_delete", {{"id", "a"}}, SAVED, false, {{true, "b"}}, 1},
      {"delete the only node", {true, "a", {a}}, "landing_delete", {{"id", "a"}}, SAVED, false, {{false, ""}}, 0},
      {"delete another node", {true, "a", {a, b}}, "landing_delete", {{"id", "b"}}, SAVED, false, {{true, "a"}}, 1},
      {"delete an unknown id", {true, "a", {a, b}}, "landing_delete", {{"id", "x"}}, SAVED, false, {{true, "a"}}, 2},
      {"delete every node with the id", {true, "b", {b, a, b}}, "landing_delete", {{"id", "b"}}, SAVED, false, {{true, "a"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left over from the case before, the file would make applied() true whatever this call did.
    fs::remove(env_.data() / "config.yaml");
    seed(c.before);
    // An unknown member shows whether the file was written again: a write drops it.
    std::string before = file();
    // The text goes in front of the last closing brace, that of the outer object, and starts with
    // a comma, so the file stays valid JSON.
    before.insert(before.rfind('}'), ",\n  \"extra\": 1\n");
    env_.write("landing.json", before);
    auto r = run(c.cmd, c.args);
    if (c.error) EXPECT_EQ(r, unexpected(c.answer));
    else EXPECT_EQ(r, json(c.answer));
    if (!c.after) {
      EXPECT_EQ(file(), before);
      EXPECT_FALSE(applied());
      continue;
    }
    EXPECT_TRUE(applied());
    LandingStore s = stored();
    EXPECT_EQ(s.enabled, c.after->first);
    EXPECT_EQ(s.current, c.after->second);
    EXPECT_EQ(s.items.size(), c.items_after);
    // The extra member is gone only if the store was written anew, which also covers the cases
    // whose values do not change.
    EXPECT_EQ(file().find("extra"), std::string::npos);
  }
}

TEST_F(LandingCommands, AFailedStoreWriteIsAnErrorAndNothingIsApplied) {
  seed(LandingStore{false, "a", {node("a", "A")}});
  std::string before = file();
  // The sibling the store is written through cannot be created.
  fs::create_directories(env_.data() / "landing.tmp");
  // Each call is valid for the seeded store, so none is refused earlier and all of them get as far
  // as the write.
  const std::pair<const char*, json> calls[] = {
      {"landing_save", save_args("", "h", "1")},
      {"landing_save", save_args("a", "h", "1")},
      {"landing_select", {{"id", "a"}}},
      {"landing_toggle", {{"enable", true}}},
      {"landing_delete", {{"id", "a"}}},
  };
  for (const auto& [cmd, args] : calls) {
    SCOPED_TRACE(cmd);
    auto r = run(cmd, args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("落地保存失败：")) << r.error();
    // Something must follow the prefix, so that the user learns the cause as well.
    EXPECT_GT(r.error().size(), std::string("落地保存失败：").size());
    EXPECT_EQ(file(), before);
    EXPECT_FALSE(applied());
  }
}

// The store is written before the configuration is built. When the active subscription cannot be
// parsed, the caller gets that error, but the landing is already switched on in the file and stays
// so.
TEST_F(LandingCommands, AnApplyErrorIsTheAnswerAndTheChangeStays) {
  SubIndex index{"s1", {}};
  Sub sub;
  sub.id = "s1";
  index.items.push_back(sub);
  save_sub_index(sub_index_path(), index);
  env_.write("subs/s1.yaml", "proxies: [unclosed\n");
  seed(LandingStore{false, "", {node("a", "A")}});
  auto r = run("landing_select", {{"id", "a"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("订阅配置解析失败")) << r.error();
  EXPECT_TRUE(stored().enabled);
}

// Each add reads the store, appends and writes it back, so two that overlap without a lock would
// lose a node. Ids come from the clock, and adds within the same millisecond must still get
// different ones.
TEST_F(LandingCommands, OverlappingAddsAreAllKept) {
  constexpr int kAdds = 16;
  std::vector<std::thread> threads;
  // Ports 1 to 16 mark the adds, so one that was lost or stored twice shows in the set of ports.
  for (int i = 0; i < kAdds; ++i)
    threads.emplace_back([i] { EXPECT_TRUE(run("landing_save", save_args("", "h", std::to_string(i + 1)))); });
  for (auto& t : threads) t.join();
  LandingStore s = stored();
  ASSERT_EQ(s.items.size(), static_cast<size_t>(kAdds));
  std::set<std::string> ids, ports;
  for (const LandingItem& i : s.items) {
    ids.insert(i.id);
    ports.insert(i.port);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kAdds)) << "two nodes share an id";
  EXPECT_EQ(ports.size(), static_cast<size_t>(kAdds));
}

// A job of the blocking pool that faults still answers the object the page can read.
TEST(LandingJobs, AFaultAnswersTheFixedObjects) {
  // The fault text does not reach the page: a probe reports failure with 0 ms, and the health
  // check reports none of its three tries as good.
  EXPECT_EQ(app::find_command("landing_probe")->on_fault("boom"), json({{"ms", 0}, {"ok", false}}));
  EXPECT_EQ(app::find_command("landing_health")->on_fault("boom"), json({{"avgMs", 0}, {"ok", 0}, {"total", 3}}));
}

}  // namespace
}  // namespace qv::subs
