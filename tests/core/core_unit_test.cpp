// Pieces of the core's handling that need no core on the fixed ports: the leftover-core clean-up
// (in a private copy of this program), the diagnosis text, and the small parsers.
#include <stdlib.h>

#include <fstream>

#include "common/test_env.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_exe.h"
#include "core/core_process.h"
#include "core/traffic.h"
#include "os/paths.h"
#include "os/socket.h"
#include "shell/files.h"
#include "subs/landing_store.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <thread>

namespace qv::core {
namespace {
using namespace std::chrono_literals;

// kill_leftover_cores ends only cores under the core folder. It runs in a copy of this program
// placed beside its own core folder, so no other test's core is in reach.
TEST(LeftoverCores, OnlyThoseUnderTheCoreFolderEnd) {
  // The outer half: it lays out bin with two core folders and a third core under other, then runs
  // the inner test from a copy of this program inside bin.
  qv::test::TestEnv env;
  namespace fs = std::filesystem;
  auto core = find_core_exe();
  ASSERT_TRUE(core);
  fs::path bin = env.root() / "bin";
  // The second name begins with the whole of the first, so a plain text prefix test on paths would
  // wrongly take 内核2 for part of 内核.
  for (const char* dir : {"内核", "内核2"}) {
    fs::create_directories(bin / os::u8path(dir));
    fs::copy_file(*core, bin / os::u8path(dir) / core_exe_name());
  }
  fs::create_directories(env.root() / "other");
  fs::copy_file(*core, env.root() / "other" / core_exe_name());
  fs::copy_file(os::executable_path(), bin / "core_unit_tests");
  ::setenv("QV_LEFTOVER_ROOT", env.root().c_str(), 1);
  // The filter keeps the copy to the inner test; without it the copy would run this test again and
  // make a further copy of itself.
  auto run = os::run_captured(bin / "core_unit_tests", {"--gtest_filter=LeftoverCoresInner.*"}, 30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  // An exit code of 0 is not enough, because a skipped test or a filter that matches nothing gives
  // 0 too.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

// Port 0 lets the system choose. The listener is gone on return, so the number is free at that
// moment but not reserved; 0 means that the bind failed.
uint16_t free_port() {
  auto l = os::Listener::bind("127.0.0.1", 0);
  return l ? l->port() : 0;
}

TEST(LeftoverCoresInner, EndsCoresUnderTheFolderButTheKeptOne) {
  auto root_text = os::env_text("QV_LEFTOVER_ROOT");
  if (!root_text) GTEST_SKIP() << "runs inside LeftoverCores only";
  namespace fs = std::filesystem;
  fs::path root = *root_text;
  // Only the copy beside the private core folder may end cores.
  ASSERT_EQ(os::executable_path().parent_path(), fs::canonical(root / "bin"));
  // Gives each core a home directory and a port of its own, so that four can run side by side. The
  // doubled braces are fmt's escape: port 40000 gives {"mixed-port": 40000, "rules":
  // ["MATCH,DIRECT"]}, and JSON like this is also valid YAML.
  auto run_core = [&](const fs::path& exe, const std::string& tag) {
    fs::path home = root / ("home-" + tag);
    fs::create_directories(home);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the core is started.
    std::ofstream(home / "config.yaml") << fmt::format(R"({{"mixed-port": {}, "rules": ["MATCH,DIRECT"]}})", free_port());
    auto c = os::spawn_hidden(exe, {"-f", (home / "config.yaml").string(), "-d", home.string()});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  };
  fs::path bin = root / "bin";
  std::string name = core_exe_name();
  os::Child kept = run_core(bin / os::u8path("内核") / name, "kept");
  os::Child leftover = run_core(bin / os::u8path("内核") / name, "leftover");
  os::Child sibling = run_core(bin / os::u8path("内核2") / name, "sibling");
  os::Child elsewhere = run_core(root / "other" / name, "elsewhere");
  // Time for a core with a bad start to exit. The check after it makes sure all four still run, or
  // a core that died by itself would pass for one that was ended.
  std::this_thread::sleep_for(300ms);
  for (os::Child* c : {&kept, &leftover, &sibling, &elsewhere}) ASSERT_FALSE(c->try_wait()) << c->pid();

  kill_leftover_cores(kept.pid());
  EXPECT_TRUE(leftover.wait_for(2s));
  EXPECT_FALSE(kept.try_wait());
  EXPECT_FALSE(sibling.try_wait());
  EXPECT_FALSE(elsewhere.try_wait());
  std::string log = qv::test::slurp(shell::data_dir() / "app.log");
  EXPECT_NE(log.find(fmt::format("[core] 结束遗留内核 PID {}", leftover.pid())), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("PID {}", kept.pid())), std::string::npos);
  // The three that were spared are ended here, so no core outlives the test.
  for (os::Child* c : {&kept, &sibling, &elsewhere}) {
    c->terminate();
    c->wait();
  }
}

TEST(Diagnostic, KeepsTheLinesThatMatterWithoutSecrets) {
  qv::test::TestEnv env;
  // Three sources of secrets are set up: the landing store, the node password in config.yaml, and
  // the controller secret, which needs no file.
  subs::LandingItem item;
  item.id = "l1";
  item.password = "landing-pw";
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "l1", {item}});
  env.write("config.yaml", "proxies:\n  - {name: a, type: socks5, server: s, port: 1, password: node-pw}\n");
  std::string long_text(500, 'x');
  // Each of these characters takes 3 bytes in UTF-8. The 450 of them are cut to 400 * 3 = 1200
  // bytes, so the limit of 400 counts characters and never splits one.
  std::string cjk;
  for (int i = 0; i < 450; ++i) cjk += "错";
  struct Row {
    std::string out, err, want;
  };
  // Row 1: the two telling lines are joined by " | ", without the info line and the CRs. Row 2:
  // blank error output makes the ordinary output count. Row 3: the capitalised word does not
  // select its line, so the text stays whole.
  for (const Row& r : {
           Row{"", "level=info msg=ok\r\nlevel=error msg=\"proxy [X] not found\"\r\nfailed here\r\n",
               "level=error msg=\"proxy [X] not found\" | failed here"},
           Row{"configuration file c test is successful\n", "  \n", "configuration file c test is successful\n"},
           Row{"", "Error: capitalised\nnothing\n", "Error: capitalised\nnothing\n"},
           Row{"", long_text, long_text.substr(0, 400)},
           Row{"", cjk, cjk.substr(0, 400 * 3)},
           Row{"", "error: auth landing-pw and node-pw rejected, secret " + controller_secret(),
               "error: auth *** and *** rejected, secret ***"},
       })
    EXPECT_EQ(diagnostic_text(r.out, r.err), r.want) << r.err;
}

// Field values go whole, whatever their length; known secrets only where masking them cannot
// garble ordinary words.
TEST(ScrubSecrets, MasksWholeValuesAndOnlyLongSecretsElsewhere) {
  qv::test::TestEnv env;
  subs::LandingItem item;
  item.id = "l1";
  // One letter that occurs in nearly every message: masked wherever it appears, it would make the
  // text unreadable.
  item.password = "e";
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "l1", {item}});
  env.write("config.yaml",
            "proxies:\n  - {name: a, type: ss, server: s, port: 1, password: pw12}\n"
            "  - {name: b, type: ss, server: s, port: 2, password: node-pw}\n");
  struct Row {
    std::string in, want;
  };
  // A value after its field name is masked at any length and ends at a comma, brace, ampersand or
  // closing quote. Without a colon or equals sign the word is plain text. Elsewhere length
  // decides: the 7 characters of node-pw are masked, the 4 of pw12 are not.
  for (const Row& r : {
           Row{"level=error msg=\"dial tcp: connection refused\"", "level=error msg=\"dial tcp: connection refused\""},
           Row{"proxy a: password: e, cipher aes", "proxy a: password: ***, cipher aes"},
           Row{"{\"password\":\"e\",\"port\":1}", "{\"password\":\"***\",\"port\":1}"},
           Row{"Password = 'a b' next", "Password = '***' next"},
           Row{"GET /x?secret=abc&y=1", "GET /x?secret=***&y=1"},
           Row{"SECRET:\ttok}", "SECRET:\t***}"},
           Row{"secret ok, password", "secret ok, password"},
           Row{"node-pw failed for pw12", "*** failed for pw12"},
       })
    EXPECT_EQ(scrub_secrets(r.in), r.want) << r.in;
}

// However large the setting, the delay request keeps a limit of its own (T + 2 s must not overflow).
TEST(DelayTest, TimeOutSettingIsClamped) {
  qv::test::TestEnv env;
  struct Row {
    std::string settings;
    uint64_t t;
  };
  // A missing, textual or negative setting gives 8000, while 0 is kept. Larger values stop at
  // 600000; with the last one, the highest 64-bit number, adding 2000 ms would wrap round to 1999.
  for (const Row& r : {Row{"{}", 8000}, Row{R"({"test_timeout": 3000})", 3000}, Row{R"({"test_timeout": "3000"})", 8000},
                       Row{R"({"test_timeout": -1})", 8000}, Row{R"({"test_timeout": 0})", 0},
                       Row{R"({"test_timeout": 600001})", 600000},
                       Row{R"({"test_timeout": 18446744073709551615})", 600000}}) {
    env.write("settings.json", r.settings);
    EXPECT_EQ(delay_test_timeout(), r.t) << r.settings;
  }
}

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  // Works on UTF-8 bytes, so 节 becomes three escapes. The space becomes %20 rather than a plus,
  // and the slash is escaped too, so a name stays within one path segment.
  EXPECT_EQ(percent_encode("节点 A/1"), "%E8%8A%82%E7%82%B9%20A%2F1");
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(percent_encode("?&#%+"), "%3F%26%23%25%2B");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(ProcMem, ReadsTheLastCsvField) {
  struct Row {
    const char* out;
    double mb;
  };
  // The last field is in K and may hold thousands separators: "45,678 K" is 45678 / 1024 =
  // 44.607421875 MB. Text without such a field gives 0.
  for (const Row& r : {
           Row{"\"mihomo.exe\",\"1234\",\"Console\",\"1\",\"45,678 K\"\r\n", 44.607421875},
           Row{"\"mihomo\",\"1\",\"Console\",\"1\",\"1,024 K K\"", 1.0},
           Row{"\"a\",\"2048\"", 2.0},
           Row{"INFO: No tasks are running which match the specified criteria.", 0},
           Row{"", 0},
       })
    EXPECT_DOUBLE_EQ(tasklist_mem_mb(r.out), r.mb) << r.out;
}

TEST(Traffic, LinesSetTheCountersAndTheBasesGiveTheDifferences) {
  struct Row {
    const char* line;
    uint64_t up, down, up_total, down_total;
  };
  // The counters belong to the whole program, so values left by another test must go first.
  TRAFFIC_UP = TRAFFIC_DOWN = TRAFFIC_UP_TOTAL = TRAFFIC_DOWN_TOTAL = 0;
  // A line that is not JSON leaves the counters alone. In valid JSON, a counter that is absent or
  // not a non-negative whole number becomes 0, so the third row keeps only its 10.
  for (const Row& r : {
           Row{R"({"up":1024,"down":2048,"upTotal":6000,"downTotal":9000})", 1024, 2048, 6000, 9000},
           Row{"not json", 1024, 2048, 6000, 9000},
           Row{R"({"up":-1,"down":1.5,"upTotal":"7","downTotal":10})", 0, 0, 0, 10},
           Row{"[1,2]", 0, 0, 0, 0},
           Row{"{}", 0, 0, 0, 0},
       }) {
    apply_traffic_line(r.line);
    EXPECT_EQ(TRAFFIC_UP.load(), r.up) << r.line;
    EXPECT_EQ(TRAFFIC_DOWN.load(), r.down) << r.line;
    EXPECT_EQ(TRAFFIC_UP_TOTAL.load(), r.up_total) << r.line;
    EXPECT_EQ(TRAFFIC_DOWN_TOTAL.load(), r.down_total) << r.line;
  }
  apply_traffic_line(R"({"up":1,"down":2,"upTotal":6000,"downTotal":9000})");
  // The last two numbers of the answer are total minus base: 6000 - 5000 = 1000 and 9000 - 7000 =
  // 2000.
  PROXY_ON_UP_BASE = 5000;
  PROXY_ON_DOWN_BASE = 7000;
  EXPECT_EQ(get_traffic(), json::array({1, 2, 6000, 9000, 1000, 2000}));
  // Totals now lie below the bases, as after a core restart. 10 - 5000 would wrap in unsigned
  // arithmetic, so the difference is held at 0.
  apply_traffic_line(R"({"up":0,"down":0,"upTotal":10,"downTotal":20})");
  EXPECT_EQ(get_traffic(), json::array({0, 0, 10, 20, 0, 0}));
}

TEST(PinGlobal, SkipsWithoutATarget) {
  qv::test::TestEnv env;
  // The store names an id that its empty item list does not contain, so no target group can be
  // found.
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "gone", {}});
  pin_global_group();
  EXPECT_NE(env.read("app.log").find("[全局] 找不到可钉的目标组，跳过"), std::string::npos);
}

}  // namespace
}  // namespace qv::core
