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
  // The steady clock keeps a change of the system time from stretching or cutting the wait. A
  // limit of zero returns false without reading the file once.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test::slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Gives the first entry the iterator yields, in no fixed order, so it names the right file only
// while logs holds a single one. An empty directory gives an empty path; a missing one makes the
// iterator throw, so callers wait for it first.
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
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(line.rfind("[SystemTime { intervals: ", 0), 0u) << line;

  // A second start hands over, says so in one line and leaves with status 0; the first keeps running.
  auto second = os::run_captured(program, {"--silent"}, 10s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->out, "QuillvaneClash 已在运行：已请正在运行的程序显示主窗口。\n");
  EXPECT_FALSE(first->try_wait());

  ::kill(static_cast<pid_t>(first->pid()), SIGTERM);
  EXPECT_EQ(first->wait_for(10s), 0);
}

TEST(Program, FourStartsAtOnceLeaveOneInstance) {
  test::TestEnv env;
  fs::path program = env.install_program();
  // The race is repeated because its timing differs from run to run. All trials share one data
  // folder, so the survivor of each has to be gone before the next begins.
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<os::Child> starts;
    for (int i = 0; i < 4; ++i) {
      auto c = os::spawn_hidden(program, {});
      ASSERT_TRUE(c) << c.error();
      starts.push_back(*c);
    }
    // Three hand over and leave; the one that stays is the instance.
    int left = 0;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (left < 3 && std::chrono::steady_clock::now() < until) {
      // Counted afresh each round: an ended child is reported again by try_wait, and a running sum
      // would count it twice.
      left = 0;
      for (auto& c : starts) left += c.try_wait() ? 1 : 0;
      std::this_thread::sleep_for(20ms);
    }
    // Gives a fourth process that is also about to leave the time to do so; it would then show up
    // as running == 0 below.
    std::this_thread::sleep_for(300ms);
    int running = 0;
    for (auto& c : starts) {
      if (auto code = c.try_wait()) {
        EXPECT_EQ(*code, 0) << "trial " << trial;
      } else {
        ++running;
        ::kill(static_cast<pid_t>(c.pid()), SIGTERM);
        EXPECT_EQ(c.wait_for(10s), 0) << "trial " << trial;
      }
    }
    // Zero means that all four gave way to each other, two or more that the hand-over failed.
    // Either stops the remaining trials.
    ASSERT_EQ(running, 1) << "trial " << trial;
  }
}

TEST(Program, APortableDataFolderBesideAnAppFolderIsUsed) {
  test::TestEnv env;
  ::unsetenv("QVANE_DATA_DIR");
  fs::path base = env.root() / "portable";
  fs::create_directories(base / "app");
  fs::create_directories(base / "数据");
  // The program is copied because the folder it should find lies beside its own directory:
  // app/quillvane and 数据 share the parent "portable".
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
