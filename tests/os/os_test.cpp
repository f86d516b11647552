#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/test_env.h"
#include "common/text.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/socket.h"
#include "os/single_instance.h"
#include "os/tools.h"

namespace qv::os {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 with an ephemeral port; closed with the object.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    // The port in the address stays 0, so the system picks a free one. It is known after the bind,
    // when getsockname reads it back.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Covers both the normal case and the one where the expected folder name already exists with the
// wrong permissions.
TEST(Paths, TempDirIsPrivateAndNeverAForeignFolder) {
  test::TestEnv env;
  fs::path t = temp_dir();
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link to a folder would fail the directory check
  // below.
  ASSERT_EQ(::lstat(t.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 covers the rights of group and others: 0700 leaves 0, while 0755 would leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(t.parent_path(), env.root() / "tmp");

  // Someone made the expected name open to others (or a link): a fresh private folder is used.
  test::TestEnv env2;
  fs::path planted = env2.root() / "tmp" / ("quillvane-" + std::to_string(::geteuid()));
  // The mode is set in a separate step because the umask would trim the one given at creation.
  fs::create_directories(planted);
  ::chmod(planted.c_str(), 0777);
  fs::path t2 = temp_dir();
  EXPECT_NE(t2, planted);
  ASSERT_EQ(::lstat(t2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Removes one variable after another and checks which is used next: APPDATA, then XDG_DATA_HOME,
// then .local/share under HOME. With none of them set there is no answer rather than a made-up
// path.
TEST(Paths, AppDataFallsBackThroughXdgAndHome) {
  test::TestEnv env;
  ::setenv("APPDATA", "/x/appdata", 1);
  EXPECT_EQ(appdata_dir(), fs::path("/x/appdata"));
  ::unsetenv("APPDATA");
  ::setenv("XDG_DATA_HOME", "/x/xdg", 1);
  EXPECT_EQ(appdata_dir(), fs::path("/x/xdg"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(appdata_dir(), env.root() / "home" / ".local" / "share");
  ::unsetenv("HOME");
  EXPECT_FALSE(appdata_dir().has_value());
}

TEST(Registry, ValuesRoundTripWithCaseInsensitiveKeys) {
  test::TestEnv env;
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  EXPECT_FALSE(registry_get_dword(key, "ProxyEnable"));
  ASSERT_TRUE(registry_set_dword(key, "ProxyEnable", 1));
  ASSERT_TRUE(registry_set_string(key, "ProxyServer", "127.0.0.1:17890"));
  // The same key in lower case must reach the value written under the mixed-case name.
  EXPECT_EQ(registry_get_dword("software\\microsoft\\windows\\currentversion\\internet settings", "ProxyEnable"), 1u);
  EXPECT_EQ(registry_get_string(key, "ProxyServer"), "127.0.0.1:17890");
  // A value of the other type reads as missing.
  EXPECT_FALSE(registry_get_string(key, "ProxyEnable"));
  EXPECT_FALSE(registry_get_dword(key, "ProxyServer"));
  ASSERT_TRUE(registry_delete_value(key, "ProxyServer"));
  // Deleting a value that doesn't exist succeeds, so callers needn't check for it first.
  ASSERT_TRUE(registry_delete_value(key, "Missing"));
  EXPECT_FALSE(registry_get_string(key, "ProxyServer"));
  EXPECT_EQ(registry_get_dword(key, "ProxyEnable"), 1u);
}

TEST(Registry, FaultSwitchesFailWritesAndHideReads) {
  test::TestEnv env;
  ASSERT_TRUE(registry_set_dword("K", "v", 7));
  fs::path store = os_state_dir() / "registry.json";
  json j = json::parse(test::slurp(store));
  // The faults sit beside the stored keys in the same file and take effect at the next call, since
  // the store is changed behind the registry functions' back.
  j["$faults"] = {{"write", true}, {"read", true}};
  std::ofstream(store) << j.dump();
  // A failing read looks like a missing value, not like an error, although 7 is still stored.
  EXPECT_FALSE(registry_get_dword("K", "v"));
  auto w = registry_set_dword("K", "v", 8);
  ASSERT_FALSE(w);
  // The error has to say which key was being written.
  EXPECT_NE(w.error().find("K"), std::string::npos);
}

TEST(Process, SpawnWaitAndTerminate) {
  test::TestEnv env;
  auto quick = spawn_hidden("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->wait_for(5s), 3);

  auto slow = spawn_hidden("/bin/sleep", {"30"});
  ASSERT_TRUE(slow);
  // While the child runs there is no exit code to answer, and the call returns without waiting for
  // one.
  EXPECT_FALSE(slow->try_wait());
  auto image = process_image_path(slow->pid());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->filename(), "sleep");
  EXPECT_TRUE(process_is_ours(slow->pid()));
  EXPECT_TRUE(slow->terminate());
  // A child ended by a signal reports 128 plus the signal number, as shells do; for SIGKILL that
  // is 137.
  EXPECT_EQ(slow->wait_for(5s), 128 + SIGKILL);

  // A program that doesn't exist fails at the spawn itself, not later as an exit code of the
  // child.
  auto missing = spawn_hidden("/nonexistent/tool", {});
  EXPECT_FALSE(missing);
}

TEST(Process, RunCapturedKeepsBothStreamsAndHonoursTheLimit) {
  // Writes to both streams and exits with 2, to show that they are kept apart and that a non-zero
  // exit code is still a result, not an error.
  auto r = run_captured("/bin/sh", {"-c", "printf 'out'; printf 'err' >&2; exit 2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 2);

  auto t0 = std::chrono::steady_clock::now();
  auto slow = run_captured("/bin/sleep", {"30"}, 200ms);
  EXPECT_FALSE(slow);
  // The bound lies far above the 200 ms limit to allow for a busy machine, yet well below the 30
  // seconds of the child, so it proves that the call didn't wait for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, ListsItselfWithResidentMemory) {
  bool found = false;
  for (auto& p : list_processes()) found |= p.pid == current_pid();
  EXPECT_TRUE(found);
  EXPECT_GT(process_resident_bytes(current_pid()).value_or(0), 0u);
}

// Opens a real listener and looks for it in the netstat text, whose layout has to match the
// Windows one column by column.
TEST(Tools, NetstatListsOurListenerInWindowsFormat) {
  Listener l;
  std::string text = run_tool("netstat", {"-ano", "-p", "TCP"})->out;
  std::string want = "127.0.0.1:" + std::to_string(l.port);
  bool found = false;
  // Lines end in CR LF, so splitting at the line feed leaves the carriage return on each. The PID
  // check relies on that.
  for (auto& line : split(text, '\n')) {
    if (line.find(want) == std::string::npos) continue;
    // "  TCP    127.0.0.1:p   0.0.0.0:0   LISTENING   pid\r"
    EXPECT_EQ(line.rfind("  TCP    ", 0), 0u) << line;
    EXPECT_NE(line.find("LISTENING"), std::string::npos) << line;
    // The space before and the carriage return after pin the whole number, so PID 12 isn't found
    // inside 3124.
    EXPECT_NE(line.find(" " + std::to_string(current_pid()) + "\r"), std::string::npos) << line;
    found = true;
  }
  EXPECT_TRUE(found) << text;
  EXPECT_NE(text.find("Proto  Local Address          Foreign Address        State           PID"), std::string::npos);
}

TEST(Tools, TasklistAndTaskkillSpeakTheWindowsFormats) {
  auto child = spawn_hidden("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  std::string pid = std::to_string(child->pid());
  auto list = run_tool("tasklist", {"/FI", "PID eq " + pid, "/FO", "CSV", "/NH"});
  ASSERT_TRUE(list);
  // The memory figure varies, so the line is checked by its start here and by its ending below.
  EXPECT_EQ(list->out.rfind("\"sleep\",\"" + pid + "\",\"Console\",\"1\",\"", 0), 0u) << list->out;
  EXPECT_TRUE(list->out.ends_with(" K\"\r\n")) << list->out;

  auto none = run_tool("tasklist", {"/FI", "PID eq 999999999", "/FO", "CSV", "/NH"});
  // A search without a match is a normal answer with a message, and callers have to tell it apart
  // by the text.
  EXPECT_EQ(none->out, "INFO: No tasks are running which match the specified criteria.\r\n");

  auto kill = run_tool("taskkill", {"/F", "/PID", pid});
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->exit_code, 0);
  EXPECT_EQ(kill->out, "SUCCESS: The process with PID " + pid + " has been terminated.\r\n");
  // This wait must come before the second taskkill. It collects the ended child, so that its PID
  // no longer names a process.
  EXPECT_EQ(child->wait_for(5s), 128 + SIGKILL);

  auto again = run_tool("taskkill", {"/F", "/PID", pid});
  // A PID that no longer exists gives exit code 128, unlike the 0 of a successful kill.
  EXPECT_EQ(again->exit_code, 128);
}

TEST(Tools, SimulatedToolsRecordTheirCommandLines) {
  test::TestEnv env;
  // Plans the answer for one tool. The temporary stream closes at the end of the statement, so the
  // file is complete before the tool is run.
  std::ofstream(os_state_dir() / "tools.json") << R"({"ipconfig": {"exit": 0, "out": "ok\r\n"}})";
  auto r = run_tool("ipconfig", {"/flushdns"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok\r\n");
  // This tool has no entry in tools.json and still succeeds with exit code 0.
  auto other = run_tool("CheckNetIsolation.exe", {"LoopbackExempt", "-s"});
  EXPECT_EQ(other->exit_code, 0);
  std::string log = test::slurp(os_state_dir() / "tools.log");
  // The record is compact JSON with its keys in alphabetical order, and the arguments stay
  // separate items instead of one joined line.
  EXPECT_NE(log.find(R"({"args":["/flushdns"],"tool":"ipconfig"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("tool":"CheckNetIsolation.exe")"), std::string::npos) << log;
}

TEST(Tools, SimulatedToolsFollowAScriptOfAnswers) {
  test::TestEnv env;
  // A list gives one answer per call, and "missing" makes the tool act as if it weren't installed.
  std::ofstream(os_state_dir() / "tools.json")
      << R"({"powershell": [{"out": "2"}, {"exit": 1, "err": "denied"}], "cmd": {"missing": true}})";
  std::vector<std::string> outs;
  for (int i = 0; i < 3; ++i) {
    auto r = run_tool("PowerShell", {"-Command", "x"});
    ASSERT_TRUE(r);
    outs.push_back(std::to_string(r->exit_code) + r->out + r->err);
  }
  // Each text is exit code, output and error joined. The first answer names no exit code, so 0 and
  // "2" give "02". The second gives "1denied", and being the last it is repeated for the third
  // call. The name is matched without regard to case.
  EXPECT_EQ(outs, (std::vector<std::string>{"02", "1denied", "1denied"}));
  auto missing = run_tool("cmd", {"/C", "echo ok"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cmd"), std::string::npos) << missing.error();
  EXPECT_FALSE(start_tool("cmd", {}));
  std::string log = test::slurp(os_state_dir() / "tools.log");
  // The attempt is recorded even though the tool couldn't be started.
  EXPECT_NE(log.find(R"({"args":["/C","echo ok"],"tool":"cmd"})"), std::string::npos) << log;
}

TEST(Net, APortLeftInTimeWaitCountsAsFree) {
  // A listener as the core opens it, whose side closes first: its connection waits in TIME_WAIT.
  auto l = os::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error();
  uint16_t port = l->port();
  auto client = os::Socket::connect("127.0.0.1", port, 1s);
  ASSERT_TRUE(client) << client.error();
  {
    // The accepted socket closes at the end of this block, before the client does. The side that
    // closes first is the one whose connection stays in TIME_WAIT, and here that has to be the
    // listener's port.
    auto served = l->accept();
    ASSERT_TRUE(served) << served.error();
  }
  char b;
  // Reading 0 bytes means that the server's close has arrived. Closing the client without waiting
  // for it could reverse the order the test depends on.
  EXPECT_EQ(client->read_some(&b, 1), 0);
  client->close();
  EXPECT_FALSE(can_bind_tcp("127.0.0.1", port)) << "the listener still holds it";
  l->close();
  // The listener is gone but its old connection still lingers on the port. On Linux a bind without
  // SO_REUSEADDR would be refused here, and the port would wrongly seem taken.
  EXPECT_TRUE(can_bind_tcp("127.0.0.1", port));
}

TEST(Net, TheUdpRouteSourceIsALocalAddress) {
  EXPECT_EQ(udp_source_address("127.0.0.1", 80), "127.0.0.1");
  // Text that isn't an address gives no value.
  EXPECT_FALSE(udp_source_address("not an address", 80));
}

TEST(Net, BindProbeSeesAHeldPort) {
  Listener l;
  EXPECT_FALSE(can_bind_tcp("127.0.0.1", l.port));
  // The listener never calls accept, but the system completes the connection from the backlog, so
  // the probe succeeds.
  EXPECT_TRUE(tcp_connect_ok("127.0.0.1", l.port, 500ms));
  // Takes the port of a listener that is closed again at once. No connection was made on it, so
  // nothing lingers there.
  uint16_t freed = 0;
  {
    Listener gone;
    freed = gone.port;
  }
  EXPECT_TRUE(can_bind_tcp("127.0.0.1", freed));
  EXPECT_FALSE(tcp_connect_ok("127.0.0.1", freed, 500ms));
}

TEST(SingleInstance, SecondStartHandsOverArgumentsAndFolder) {
  test::TestEnv env;
  std::atomic<int> calls{0};
  std::vector<std::string> got_args;
  std::string got_cwd;
  std::mutex m;
  // The callback may run on another thread while the test goes on, so the mutex guards the two
  // plain variables. The count goes up last, once both have been stored.
  auto first = single_instance_claim("qv.test.instance", {}, "/first", [&](std::vector<std::string> a, std::string c) {
    std::lock_guard g(m);
    got_args = std::move(a);
    got_cwd = std::move(c);
    ++calls;
  });
  EXPECT_EQ(first, InstanceRole::first);
  auto second = single_instance_claim("qv.test.instance", {"--silent", "x"}, "/second", nullptr);
  EXPECT_EQ(second, InstanceRole::handed_over);
  // The second claim can return before the callback has run, so the test waits up to 200 times 10
  // ms, about 2 seconds.
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard g(m);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got_args, (std::vector<std::string>{"--silent", "x"}));
  EXPECT_EQ(got_cwd, "/second");
  // The channel and its lock live in the private hand-over folder.
  EXPECT_TRUE(fs::exists(handover_dir() / "qv.test.instance.sock"));
  EXPECT_TRUE(fs::exists(handover_dir() / "qv.test.instance.lock"));
}

// Four claims race for the same name. One must become first and the other three must hand over,
// with none lost and no two firsts.
TEST(SingleInstance, ClaimsAtOnceLeaveOneFirst) {
  for (int trial = 0; trial < 20; ++trial) {
    test::TestEnv env;
    std::atomic<int> firsts{0}, handed{0}, heard{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 4; ++i)
      starts.emplace_back([&] {
        // Each claim brings a callback because any of them may turn out to be the first and
        // receive the others.
        auto role = single_instance_claim("qv.test.race", {}, "/", [&](auto, auto) { ++heard; });
        ++(role == InstanceRole::first ? firsts : handed);
      });
    for (auto& t : starts) t.join();
    EXPECT_EQ(firsts, 1) << "trial " << trial;
    EXPECT_EQ(handed, 3) << "trial " << trial;
    // The joined threads have handed over, but the callbacks may still be on their way, hence the
    // wait.
    for (int i = 0; i < 200 && heard < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(heard, 3) << "trial " << trial;
  }
}

TEST(SingleInstance, AClientThatNeverClosesDoesNotBlockLaterStarts) {
  test::TestEnv env;
  std::atomic<int> calls{0};
  ASSERT_EQ(single_instance_claim("qv.test.stall", {}, "/", [&](auto, auto) { ++calls; }), InstanceRole::first);
  // A bare client that connects to the first instance's socket, sends nothing and stays open until
  // the end of the test.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (handover_dir() / "qv.test.stall.sock").string();
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Detached, so a claim that never returns fails the test instead of holding it.
  auto done = std::make_shared<std::promise<InstanceRole>>();
  auto later = done->get_future();
  // The lambda holds its own share of the promise, so a thread that outlives the test still has a
  // valid one to set.
  std::thread([done] { done->set_value(single_instance_claim("qv.test.stall", {"x"}, "/", nullptr)); }).detach();
  // The first instance has to give up on the silent client and serve the next within these 6
  // seconds.
  ASSERT_EQ(later.wait_for(6s), std::future_status::ready);
  EXPECT_EQ(later.get(), InstanceRole::handed_over);
  for (int i = 0; i < 300 && calls < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 2);  // the silent one after its deadline, then the real one
  ::close(silent);
}

TEST(Paths, HandOverFolderIsStablePerUser) {
  struct Case {
    const char* name;
    bool runtime_private;  // XDG_RUNTIME_DIR set to a folder of mode 0700 (else 0755)
    bool temp_taken;       // the per-user temporary name is open to others
    const char* want;      // relative to the test root
  } cases[] = {
      {"private runtime folder", true, false, "run"},
      {"runtime folder open to others", false, false, "tmp/quillvane-<uid>"},
      {"temporary name taken", false, true, "home/.cache/quillvane-tmp"},
  };
  // Steps through the choice of folder: the runtime folder if it is private, then the per-user
  // temporary name, then one under the home folder. Mode 0755 rules the runtime folder out,
  // although others could merely read it.
  for (auto& c : cases) {
    test::TestEnv env;
    fs::path run = env.root() / "run";
    fs::permissions(run, c.runtime_private ? fs::perms::owner_all : fs::perms(0755));
    fs::path mine = env.root() / "tmp" / ("quillvane-" + std::to_string(::geteuid()));
    if (c.temp_taken) {
      fs::create_directories(mine);
      fs::permissions(mine, fs::perms::all);
    }
    std::string want = c.want;
    // Puts the real user number in place of the five characters of "<uid>"; rows without that mark
    // stay as they are.
    if (auto at = want.find("<uid>"); at != std::string::npos) want.replace(at, 5, std::to_string(::geteuid()));
    EXPECT_EQ(handover_dir(), env.root() / want) << c.name;
    // Two starts can only meet if they work out the same folder, so a taken name must lead to a
    // fixed alternative and not to a fresh folder, as temp_dir makes.
    EXPECT_EQ(handover_dir(), handover_dir()) << c.name;
  }
}

}  // namespace
}  // namespace qv::os
