// The set-up sequence in the real program: a private copy of it and its core, started headless in
// a TestEnv.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/test_env.h"
#include "os/process.h"
#include "os/socket.h"
#include "shell/files.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AppRun {
  test::TestEnv env;
  os::Child child;

  void start() {
    fs::path exe = env.install_program();
    ::setenv("QVANE_UI_PORT", "0", 1);
    auto c = os::spawn_hidden(exe, {}, exe.parent_path());
    ASSERT_TRUE(c) << c.error();
    child = *c;
  }
  std::string log() {
    std::string text = env.read("app.log");
    if (fs::exists(env.data() / "logs"))
      for (auto& f : fs::directory_iterator(env.data() / "logs")) text += test::slurp(f.path());
    return text;
  }
  // Waits for a line containing needle; answers the whole log.
  std::string wait_for(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      text = log();
      if (text.find(needle) != std::string::npos) return text;
      if (child.try_wait()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << needle << "\" in the log:\n" << text;
    return text;
  }
  ~AppRun() {
    if (child.pid() && !child.try_wait()) {
      ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
      if (!child.wait_for(10s)) child.terminate();
    }
  }
};

TEST(SetupRun, FollowsTheStepsInOrder) {
  AppRun r;
  r.start();
  std::string log = r.wait_for("[ui] 主窗已创建");
  const char* steps[] = {"[heal] 启动自愈：检查系统代理与遗留内核", "[boot] 应用启动", "[ui] 界面模式 = full",
                         "[ui] 主窗已创建：index.html 1080×780"};
  size_t at = 0;
  for (auto* s : steps) {
    size_t found = log.find(s, at);
    EXPECT_NE(found, std::string::npos) << s << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  // The heal line goes to app.log, the rest to the run log it chose.
  EXPECT_NE(r.env.read("app.log").find("[heal]"), std::string::npos);
  EXPECT_EQ(r.env.read("app.log").find("[boot]"), std::string::npos);
}

TEST(SetupRun, UpperCaseSimpleGivesTheFullInterface) {
  AppRun r;
  r.env.write("settings.json", R"({"ui_mode":"SIMPLE"})");
  r.start();
  std::string log = r.wait_for("[ui] 主窗已创建");
  EXPECT_NE(log.find("[ui] 界面模式 = SIMPLE"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui] 主窗已创建：index.html 1080×780"), std::string::npos) << log;
}

TEST(SetupRun, SimpleModeAndSavedGeometry) {
  AppRun r;
  r.env.write("settings.json", R"({"ui_mode":"simple"})");
  r.env.write("window.json", R"({"h":700,"w":500,"x":10,"y":20})");
  r.start();
  std::string log = r.wait_for("[ui] 主窗已创建");
  EXPECT_NE(log.find("[ui] 主窗已创建：simple/index.html 500×700"), std::string::npos) << log;
}

TEST(SetupRun, OutOfRangeGeometryFallsBackToTheDefaultSize) {
  AppRun r;
  r.env.write("window.json", R"({"h":800,"w":1200,"x":-3001,"y":0})");
  r.start();
  std::string log = r.wait_for("[ui] 主窗已创建");
  EXPECT_NE(log.find("[ui] 主窗已创建：index.html 1080×780"), std::string::npos) << log;
}

TEST(SetupRun, MixedPortHeldByAnotherProgramStillStartsTheCore) {
  // Held by this test, or already by some other program: either way not free for the set-up.
  auto holder = os::Listener::bind("127.0.0.1", 17890);
  AppRun r;
  r.start();
  std::string log = r.wait_for("[core] 启动 PID");
  size_t port_line = log.find("[端口] 17890 已被占用，内核可能起不来");
  ASSERT_NE(port_line, std::string::npos) << log;
  EXPECT_LT(log.find("[ui] 主窗已创建"), port_line);
  EXPECT_LT(port_line, log.find("[core] 启动 PID"));
  EXPECT_NE(r.env.read("config.yaml").find("mixed-port: 17890"), std::string::npos);
}

// The core's PID from the last start line of the log, 0 when none.
uint32_t last_core_pid(const std::string& log) {
  std::regex line(R"(\[core\] 启动 PID (\d+))");
  uint32_t pid = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    pid = static_cast<uint32_t>(std::stoul((*it)[1]));
  return pid;
}

TEST(SetupRun, TerminationGoesThroughTheExitPath) {
  AppRun r;
  r.start();
  r.wait_for("[core] 启动 PID");
  std::this_thread::sleep_for(200ms);
  ::kill(static_cast<pid_t>(r.child.pid()), SIGTERM);
  auto code = r.child.wait_for(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  uint32_t core = last_core_pid(r.log());
  ASSERT_NE(core, 0u);
  // The core was ended and waited for by the program, so it is gone (not merely orphaned).
  EXPECT_FALSE(os::process_image_path(core)) << core;
}

}  // namespace
}  // namespace qv::app
