// The system proxy around the program's life: the exit fallback, the program's own exit and fault
// paths, and a run killed while the proxy was on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <fstream>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "common/test_env.h"
#include "core/sysproxy.h"
#include "net/proxy_fixture.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/registry.h"

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using test::TestEnv;
using test_fixture::backup_text;
using test_fixture::set_registry;

constexpr std::string_view kKey = kInternetSettingsKey;
const std::string OURS = "127.0.0.1:17890";
const std::string BYPASS(PROXY_BYPASS_LIST);
const ProxySettings USER{1, "10.0.0.9:3128", "corp.local;<local>"};

// Everything the program has logged so far, across app.log and the run logs.
std::string all_logs(const TestEnv& env) {
  std::string out = env.read("app.log");
  std::error_code ec;
  for (auto& e : fs::directory_iterator(env.data() / "logs", ec)) out += test::slurp(e.path());
  return out;
}

bool wait_for_log(const TestEnv& env, std::string_view needle) {
  for (int i = 0; i < 200; ++i) {
    if (all_logs(env).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The state the program leaves while its proxy is on: our address in the registry, the user's
// settings in the backup.
void proxy_on_with_backup(const TestEnv& env) {
  set_registry({1, OURS, BYPASS});
  env.write("proxy_backup.json", backup_text(USER));
}

TEST(SystemProxyExitFallback, RestoresTheBackup) {
  TestEnv env;
  proxy_on_with_backup(env);
  system_proxy_exit_fallback();
  EXPECT_EQ(read_proxy_settings(), USER);
  EXPECT_FALSE(fs::exists(proxy_backup_path()));
  EXPECT_EQ(env.read("app.log").find("退出兜底"), std::string::npos);
}

TEST(SystemProxyExitFallback, ForcesOursOffWhenTheRestoreLeftIt) {
  // A backup that itself names our address, while something still listens on the mixed port so
  // the heal leaves it: only the last step switches it off.
  TestEnv env;
  asio::io_context io;
  asio::ip::tcp::acceptor mixed(io, {asio::ip::make_address("127.0.0.1"), 17890});
  set_registry({1, OURS, BYPASS});
  env.write("proxy_backup.json", backup_text({1, OURS, BYPASS}));
  system_proxy_exit_fallback();
  EXPECT_EQ(read_proxy_settings(), (ProxySettings{0, "", BYPASS}));
  EXPECT_NE(env.read("app.log").find("] [sysproxy] 退出兜底：代理仍指向本程序端口，已强制关闭\n"), std::string::npos);
}

// Starts the program, waits until its set-up ran, sends it sig and answers its exit code.
std::optional<int> run_program_until(const TestEnv& env, int sig) {
  auto child = os::spawn_hidden(env.install_program(), {"--silent"});
  if (!child) return std::nullopt;
  if (!wait_for_log(env, "[boot] 应用启动")) {
    child->terminate();
    return std::nullopt;
  }
  ::kill(static_cast<pid_t>(child->pid()), sig);
  return child->wait_for(std::chrono::seconds(20));
}

TEST(ProgramExit, PutsTheUsersProxyBack) {
  TestEnv env;
  proxy_on_with_backup(env);
  EXPECT_EQ(run_program_until(env, SIGTERM), 0);
  EXPECT_EQ(read_proxy_settings(), USER);
  EXPECT_FALSE(fs::exists(proxy_backup_path()));
}

TEST(ProgramFault, TheFaultHandlerPutsTheUsersProxyBack) {
  TestEnv env;
  proxy_on_with_backup(env);
  EXPECT_EQ(run_program_until(env, SIGSEGV), 128 + SIGSEGV);
  EXPECT_EQ(read_proxy_settings(), USER);
  EXPECT_NE(all_logs(env).find("[panic] signal"), std::string::npos);
  EXPECT_TRUE(fs::exists(os::temp_dir() / "Quillvane-panic.log"));
}

TEST(KilledRun, TheNextStartRestoresTheUsersProxy) {
  TestEnv env;
  set_registry(USER);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A run that switches the proxy on and then dies without any clean-up.
    bool ok = sys_proxy_set(true).has_value();
    (void)!::write(ready[1], ok ? "1" : "0", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(read_proxy_settings(), (ProxySettings{1, OURS, BYPASS}));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // The start-up steps of the next run.
  EXPECT_TRUE(restore_system_proxy());
  EXPECT_FALSE(heal_system_proxy());
  EXPECT_EQ(read_proxy_settings(), USER);
  EXPECT_FALSE(fs::exists(proxy_backup_path()));
}

}  // namespace
}  // namespace qv::core
