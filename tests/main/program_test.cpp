// The program itself, started as a user would start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/test_env.h"
#include "os/process.h"

namespace qv::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the file holds the text.
bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test::slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

fs::path run_log(const fs::path& data) {
  for (auto& e : fs::directory_iterator(data / "logs")) return e.path();
  return {};
}

TEST(Program, StartsAsOneInstanceLogsAndEndsOnSigterm) {
  test::TestEnv env;
  fs::path program = env.install_program();
  auto first = os::spawn_hidden(program, {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(wait_for_text(env.data() / "app.log", "] [heal] 启动自愈：检查系统代理与遗留内核\n"));
  // The heal steps run before the run log is chosen.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::is_directory(env.data() / "logs") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::is_directory(env.data() / "logs"));
  ASSERT_TRUE(wait_for_text(run_log(env.data()), "[boot] 应用启动"));
  std::string line = test::slurp(run_log(env.data()));
  EXPECT_EQ(line.rfind("[SystemTime { intervals: ", 0), 0u) << line;

  // A second start hands over and leaves with status 0; the first keeps running.
  auto second = os::spawn_hidden(program, {"--silent"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_for(10s), 0);
  EXPECT_FALSE(first->try_wait());

  ::kill(static_cast<pid_t>(first->pid()), SIGTERM);
  EXPECT_EQ(first->wait_for(10s), 0);
}

TEST(Program, APortableDataFolderBesideAnAppFolderIsUsed) {
  test::TestEnv env;
  ::unsetenv("QVANE_DATA_DIR");
  fs::path base = env.root() / "portable";
  fs::create_directories(base / "app");
  fs::create_directories(base / "数据");
  fs::copy_file(env.install_program(), base / "app" / "quillvane");
  auto p = os::spawn_hidden(base / "app" / "quillvane", {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(wait_for_text(base / "数据" / "app.log", "[heal]"));
  EXPECT_TRUE(fs::is_directory(base / "数据" / "subs"));
  ::kill(static_cast<pid_t>(p->pid()), SIGTERM);
  EXPECT_EQ(p->wait_for(10s), 0);
}

}  // namespace
}  // namespace qv::app
