// The win32 backend against the real facilities, under Wine in the build tree's own prefix: the
// registry read back by reg.exe, the system proxy switched on and off, processes started, listed
// and ended, command lines split as the C runtime splits them, the tools from the system folder,
// netstat's table, the single-instance hand-over, files, sockets and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/random.h"
#include "common/test_env.h"
#include "common/text.h"
#include "auth/auth_file.h"
#include "core/core_exe.h"
#include "core/sysproxy.h"
#include "os/clipboard.h"
#include "os/clock.h"
#include "os/file.h"
#include "os/inet.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/protected_store.h"
#include "os/registry.h"
#include "os/single_instance.h"
#include "os/socket.h"
#include "os/tools.h"

namespace qv::os {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path system_folder() { return u8path(env_text("SystemRoot").value_or("C:\\windows")) / "system32"; }

// reg.exe, the system's own reader of the registry.
Captured reg(const std::vector<std::string>& args) {
  auto r = run_captured(system_folder() / "reg.exe", args);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(Captured{-1, "", ""});
}

fs::path child_exe() { return u8path(QV_RUNTIME_DIR) / "qv_child.exe"; }

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  for (auto& f : split(std::string(line), ' '))
    if (auto t = trim(f); !t.empty()) out.emplace_back(t);
  return out;
}

// A key of its own per test, removed afterwards.
struct TestKey {
  std::string path = "Software\\QuillvaneTest\\" + random_hex(4);
  ~TestKey() { reg({"delete", "HKCU\\" + path, "/f"}); }
};

TEST(Registry, ValuesWrittenHereReadBackThroughRegQuery) {
  TestKey key;
  ASSERT_TRUE(registry_set_dword(key.path, "ProxyEnable", 1));
  ASSERT_TRUE(registry_set_string(key.path, "ProxyServer", "127.0.0.1:17890"));
  ASSERT_TRUE(registry_set_string(key.path, "名字", "代理 ✓"));
  Captured q = reg({"query", "HKCU\\" + key.path});
  EXPECT_EQ(q.exit_code, 0) << q.err;
  EXPECT_NE(q.out.find("ProxyEnable"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("REG_DWORD"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("0x1"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("REG_SZ"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("127.0.0.1:17890"), std::string::npos) << q.out;
  // Text goes in as UTF-16 and comes back whole.
  EXPECT_EQ(registry_get_string(key.path, "名字"), "代理 ✓");
  EXPECT_EQ(registry_get_dword(key.path, "ProxyEnable"), 1u);
  // Key paths are matched without regard to case, as Windows does.
  EXPECT_EQ(registry_get_string(ascii_lower(key.path), "proxyserver"), "127.0.0.1:17890");

  ASSERT_TRUE(registry_delete_value(key.path, "ProxyServer"));
  EXPECT_NE(reg({"query", "HKCU\\" + key.path, "/v", "ProxyServer"}).exit_code, 0);
  EXPECT_FALSE(registry_get_string(key.path, "ProxyServer"));
  // Deleting again, or in a key that does not exist, is no failure.
  EXPECT_TRUE(registry_delete_value(key.path, "ProxyServer"));
  EXPECT_TRUE(registry_delete_value(key.path + "\\missing", "x"));
  EXPECT_FALSE(registry_get_dword(key.path + "\\missing", "x"));
}

TEST(Registry, ValuesOfOtherTypesReadAsTheirRulesSay) {
  TestKey key;
  struct Case {
    const char* type;
    const char* data;
    std::optional<std::string> as_string;
    std::optional<uint32_t> as_dword;
  };
  const Case cases[] = {
      {"REG_SZ", "plain", "plain", std::nullopt},
      {"REG_EXPAND_SZ", "%SystemRoot%\\x", "%SystemRoot%\\x", std::nullopt},  // not expanded
      {"REG_MULTI_SZ", "a\\0b", "a\nb", std::nullopt},
      {"REG_DWORD", "7", std::nullopt, 7u},
      {"REG_BINARY", "0100", std::nullopt, std::nullopt},
  };
  int i = 0;
  for (auto& c : cases) {
    std::string name = "v" + std::to_string(i++);
    Captured add = reg({"add", "HKCU\\" + key.path, "/v", name, "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.exit_code, 0) << c.type << add.err << add.out;
    EXPECT_EQ(registry_get_string(key.path, name), c.as_string) << c.type;
    EXPECT_EQ(registry_get_dword(key.path, name), c.as_dword) << c.type;
  }
}

// The real Internet Settings key of the prefix: switched on, then off with the user's own settings
// back from the backup, each step read back by reg.exe.
TEST(SystemProxy, OnAndOffRestoresTheBackupInTheRealRegistry) {
  test::TestEnv env;
  const std::string key(core::kInternetSettingsKey);
  auto before = core::read_proxy_settings();
  ASSERT_TRUE(registry_set_dword(key, "ProxyEnable", 1));
  ASSERT_TRUE(registry_set_string(key, "ProxyServer", "10.0.0.9:3128"));
  ASSERT_TRUE(registry_set_string(key, "ProxyOverride", "corp.local;<local>"));

  ASSERT_EQ(core::sys_proxy_set(true).value_or(false), true);
  EXPECT_TRUE(core::sys_proxy_get());
  Captured on = reg({"query", "HKCU\\" + key});
  EXPECT_NE(on.out.find("127.0.0.1:17890"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find(std::string(core::PROXY_BYPASS_LIST)), std::string::npos) << on.out;
  EXPECT_TRUE(fs::exists(core::proxy_backup_path()));

  ASSERT_EQ(core::sys_proxy_set(false).value_or(true), false);
  EXPECT_FALSE(fs::exists(core::proxy_backup_path()));
  auto after = core::read_proxy_settings();
  EXPECT_EQ(after.enable, 1u);
  EXPECT_EQ(after.server, "10.0.0.9:3128");
  EXPECT_EQ(after.override, "corp.local;<local>");
  Captured off = reg({"query", "HKCU\\" + key, "/v", "ProxyServer"});
  EXPECT_NE(off.out.find("10.0.0.9:3128"), std::string::npos) << off.out;

  core::write_proxy_settings(before.enable, before.server, before.override);
  if (before.server.empty()) (void)registry_delete_value(key, "ProxyServer");
}

TEST(Process, AHiddenChildIsListedByToolhelpAndEnded) {
  auto child = spawn_hidden(child_exe(), {"sleep", "60000"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->try_wait());
  bool listed = false;
  for (auto& p : list_processes()) listed |= p.pid == child->pid() && iequals_ascii(p.name, "qv_child.exe");
  EXPECT_TRUE(listed);
  auto image = process_image_path(child->pid());
  ASSERT_TRUE(image);
  EXPECT_TRUE(iequals_ascii(path_text(image->filename()), "qv_child.exe")) << path_text(*image);
  EXPECT_TRUE(process_is_ours(child->pid()));

  EXPECT_TRUE(child->terminate());
  EXPECT_EQ(child->wait_for(10s), 1);
  bool still = false;
  for (auto& p : list_processes()) still |= p.pid == child->pid();
  EXPECT_FALSE(still);
  // A copy taken before the end answers the same.
  Child copy = *child;
  EXPECT_EQ(copy.try_wait(), 1);
}

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "tab\there",
                                         "quote\"inside",
                                         "\"quoted\"",
                                         "trailing\\",
                                         "C:\\Program Files\\x\\",
                                         "back\\\\slashes\\\\\"quote",
                                         "a & b | c > d ^ %PATH%",
                                         "中文 参数"};
  // As the C runtime's split gives them, and as the program's own look-up does.
  for (const char* mode : {"args", "program-args"}) {
    std::vector<std::string> call = {mode};
    call.insert(call.end(), args.begin(), args.end());
    auto run = run_captured(child_exe(), call);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0);
    auto lines = split(run->out, '\n');
    ASSERT_GE(lines.size(), args.size()) << mode;
    for (size_t i = 0; i < args.size(); ++i) {
      std::string got;
      std::string hex = std::string(trim(lines[i]));
      for (size_t k = 0; k + 1 < hex.size(); k += 2) got.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      EXPECT_EQ(got, args[i]) << mode << ": argument " << i;
    }
  }
}

TEST(Process, CapturedRunsGiveBothStreamsTheExitCodeAndATimeOut) {
  auto run = run_captured(child_exe(), {"exit", "7"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->out, "to stdout");
  EXPECT_EQ(run->err, "to stderr");

  auto start = std::chrono::steady_clock::now();
  auto slow = run_captured(child_exe(), {"sleep", "20000"}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  auto missing = run_captured(child_exe().parent_path() / "no-such-program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(Tools, RunFromTheSystemFolderNeverFromTheWorkingFolder) {
  test::TestEnv env;
  // A planted netstat.exe where a search would look first.
  fs::copy_file(child_exe(), env.root() / "netstat.exe");
  std::error_code ec;
  fs::path was = fs::current_path();
  fs::current_path(env.root());
  auto run = run_tool("netstat", {"-ano", "-p", "TCP"});
  fs::current_path(was, ec);
  ASSERT_TRUE(run) << run.error();
  // The planted child would end with 2 and print nothing.
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_NE(run->out.find("Active Connections"), std::string::npos) << run->out;
  EXPECT_FALSE(run_tool("no-such-tool", {}));
}

// Windows' netstat lists listeners and ends each row with the owning PID. Wine's lists neither:
// no PID column (four fields: protocol, local, foreign, state) and only connected sockets, so there
// our connection's row is found but the parser, which needs a listener with its PID, finds no owner.
TEST(Tools, NetstatShowsOurSocketsAndItsRowsAreParsed) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error();
  auto c = Socket::connect("127.0.0.1", l->port(), 2000ms);
  ASSERT_TRUE(c) << c.error();
  auto s = l->accept();
  ASSERT_TRUE(s) << s.error();
  std::string port = ":" + std::to_string(l->port());
  std::string text = netstat_tcp_text();
  std::vector<std::vector<std::string>> rows;
  for (auto& line : split(text, '\n')) {
    auto f = fields(line);
    if (f.size() >= 4 && f[0] == "TCP" && (f[1].ends_with(port) || f[2].ends_with(port))) rows.push_back(f);
  }
  ASSERT_FALSE(rows.empty()) << text;
  auto owners = core::parse_netstat_listening_text(text, l->port());
  if (rows[0].size() >= 5) {
    EXPECT_EQ(owners, std::vector<uint32_t>{current_pid()}) << text;
  } else {
    for (auto& r : rows) {
      EXPECT_EQ(r.size(), 4u) << "Wine's netstat: no PID column";
      EXPECT_EQ(r[3], "ESTABLISHED") << "Wine's netstat: no listeners";
    }
    EXPECT_TRUE(owners.empty());
  }
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  std::string id = "qv-test-" + random_hex(4);
  std::atomic<int> calls{0};
  std::vector<std::string> got_args;
  std::string got_cwd;
  auto on_second = [&](std::vector<std::string> a, std::string c) {
    got_args = std::move(a);
    got_cwd = std::move(c);
    ++calls;
  };
  EXPECT_EQ(single_instance_claim(id, {}, "", on_second), InstanceRole::first);
  EXPECT_EQ(single_instance_claim(id, {"--silent", "中文"}, "C:\\工作", nullptr), InstanceRole::handed_over);
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(got_args, (std::vector<std::string>{"--silent", "中文"}));
  EXPECT_EQ(got_cwd, "C:\\工作");
  // Another id is another program.
  EXPECT_EQ(single_instance_claim(id + "-other", {}, "", nullptr), InstanceRole::first);
}

TEST(Paths, TheProgramsFoldersComeFromWindows) {
  test::TestEnv env;
  EXPECT_TRUE(iequals_ascii(path_text(executable_path().filename()), "win_os_test.exe"));
  EXPECT_EQ(executable_file_name("mihomo"), "mihomo.exe");
  EXPECT_EQ(path_text(temp_dir()), path_text(env.root() / "tmp"));
  EXPECT_TRUE(dir_owned_by_current_user(temp_dir()));
  EXPECT_FALSE(dir_owned_by_current_user(env.root() / "missing"));
  EXPECT_FALSE(appdata_dir());
  ASSERT_TRUE(set_env("APPDATA", "C:\\用户\\漫游"));
  EXPECT_EQ(appdata_dir(), u8path("C:\\用户\\漫游"));
  EXPECT_EQ(env_text("APPDATA"), "C:\\用户\\漫游");
  ASSERT_TRUE(unset_env("APPDATA"));
  EXPECT_FALSE(env_text("APPDATA"));
}

TEST(Files, WritesReadsAndAppendsUnderACjkName) {
  test::TestEnv env;
  fs::path dir = env.root() / u8path("数据");
  ASSERT_TRUE(create_private_dirs(dir / "subs"));
  fs::path f = dir / u8path("设置.json");
  ASSERT_TRUE(write_file(f, "{\"a\":1}"));
  EXPECT_EQ(read_file(f).value_or(""), "{\"a\":1}");
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  fs::path log = dir / "run.log";
  EXPECT_TRUE(append_file(log, "one\n", 100, "[cut]\n"));
  EXPECT_TRUE(append_file(log, "two\n", 100, "[cut]\n"));
  EXPECT_EQ(read_file(log).value_or(""), "one\ntwo\n");
  EXPECT_TRUE(append_file(log, "three\n", 4, "[cut]\n"));
  EXPECT_EQ(read_file(log).value_or(""), "[cut]\nthree\n");

  EXPECT_TRUE(replace_file_nofollow(dir / "panic.log", "first"));
  EXPECT_TRUE(replace_file_nofollow(dir / "panic.log", "second"));
  EXPECT_EQ(read_file(dir / "panic.log").value_or(""), "second");
}

TEST(Sockets, BindProbesAndWakingBlockedCalls) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error();
  uint16_t port = l->port();
  auto c = Socket::connect("127.0.0.1", port, 2000ms);
  ASSERT_TRUE(c) << c.error();
  auto s = l->accept();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(c->write_all("ping"));
  char buf[8] = {};
  ASSERT_TRUE(s->read_exact(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // A port another listener holds is never shared.
  EXPECT_FALSE(can_bind_tcp("127.0.0.1", port));
  EXPECT_TRUE(tcp_connect_ok("127.0.0.1", port, 1000ms));

  // A read waiting on the socket wakes when another thread shuts it down.
  std::atomic<long> got{1};
  std::thread reader([&] { got = s->read_some(buf, sizeof buf); });
  std::this_thread::sleep_for(200ms);
  s->shutdown_both();
  reader.join();
  EXPECT_LE(got.load(), 0);

  // So does an accept when its listener shuts down (the probe's connection is taken first).
  ASSERT_TRUE(l->accept());
  std::atomic<bool> refused{false};
  std::thread acceptor([&] { refused = !l->accept(); });
  std::this_thread::sleep_for(200ms);
  l->shutdown();
  acceptor.join();
  EXPECT_TRUE(refused);
  l->close();
  EXPECT_TRUE(can_bind_tcp("127.0.0.1", port));
  EXPECT_FALSE(tcp_connect_ok("127.0.0.1", port, 500ms));
}

TEST(ProtectedStore, DpapiRoundTripsAndRefusesWhatItDidNotMake) {
  const std::string secret = R"({"refresh":"r-1","token":"tok-4f1e","user":{"nickname":"小明"}})";
  auto a = protect_data(secret);
  auto b = protect_data(secret);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(looks_protected(*a));
  EXPECT_NE(*a, *b) << "a fresh salt each time";
  EXPECT_EQ(a->find("tok-4f1e"), std::string::npos);
  EXPECT_EQ(unprotect_data(*a).value_or(""), secret);
  EXPECT_EQ(unprotect_data(*b).value_or(""), secret);
  EXPECT_EQ(unprotect_data(*protect_data("")).value_or("x"), "");

  std::string flipped = *a;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& bad : {secret, std::string(), flipped, a->substr(0, 20), a->substr(0, a->size() - 1)})
    EXPECT_FALSE(unprotect_data(bad)) << bad.size() << " bytes";
  EXPECT_FALSE(looks_protected(secret));
  EXPECT_FALSE(looks_protected(""));
}

// The sign-in file as the account code writes it: DPAPI on disk, the object back on reading.
TEST(ProtectedStore, TheSignInFileIsStoredProtected) {
  test::TestEnv env;
  json auth = {{"refresh", "r-1"}, {"token", "tok-4f1e"}, {"user", {{"nickname", "小明"}}}};
  ASSERT_TRUE(account::save_auth_file(auth));
  std::string raw = env.read("auth.json");
  EXPECT_TRUE(looks_protected(raw));
  EXPECT_EQ(raw.find("tok-4f1e"), std::string::npos);
  EXPECT_EQ(account::load_auth_file(), auth);
  EXPECT_EQ(account::load_token(), "tok-4f1e");
}

TEST(Clipboard, TheSystemClipboardHoldsTheWholeUnicodeBlock) {
  const std::u16string block = std::u16string(u"剪贴板 text") + u'\0' + u"after";
  ASSERT_TRUE(clipboard_open());
  EXPECT_TRUE(clipboard_write_block(block));
  clipboard_close();
  EXPECT_TRUE(clipboard_has_text());
  ASSERT_TRUE(clipboard_open());
  auto back = clipboard_read_block();
  clipboard_close();
  ASSERT_TRUE(back);
  // The block as Windows keeps it: with the terminating NUL, in a block of at least that size.
  EXPECT_EQ(back->substr(0, block.size() + 1), block + u'\0');
}

TEST(Clock, SystemTimeIsTheFileTimeOfNow) {
  constexpr uint64_t kUnixEpochIntervals = 116'444'736'000'000'000ull;
  uint64_t now = system_time_intervals();
  auto chrono_now = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t diff = static_cast<int64_t>((now - kUnixEpochIntervals) / 10) - chrono_now;
  EXPECT_LT(std::abs(diff), 2'000'000);
  EXPECT_LE(now, system_time_intervals());
}

// Wine answers INTERNET_OPTION_REFRESH with FALSE (not implemented there); Windows with TRUE.
TEST(Inet, SettingsChangedReachesWinInet) {
  EXPECT_TRUE(inet_settings_changed());
  (void)inet_refresh();
}

}  // namespace
}  // namespace qv::os
