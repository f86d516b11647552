/*
 * Checks the wording, size limits and retention of the log files, and that panics and stray
 * exceptions end up in them. Tests that touch files build a TestEnv first, call the logging
 * functions, then read the results back from its data folder. Lines go to app.log until
 * open_run_log chooses a file under logs, so a test that skips that call looks in app.log, and one
 * that makes it must go through log_file_path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/test_env.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"

// Each test runs in its own process under CTest: the run log is chosen once per process.
namespace qv::shell {
namespace {
namespace fs = std::filesystem;

TEST(RunLog, LineFormatAndAppLogBeforeTheRunLogIsChosen) {
  test::TestEnv env;
  EXPECT_EQ(log_line(134'000'000'000'000'000ull, "[boot] 应用启动"),
            "[SystemTime { intervals: 134000000000000000 }] [boot] 应用启动\n");
  append_app_log("[heal] x");
  std::string app = env.read("app.log");
  EXPECT_EQ(app.rfind("[SystemTime { intervals: ", 0), 0u);
  EXPECT_TRUE(app.ends_with(" }] [heal] x\n"));

  open_run_log();
  append_app_log("[boot] 应用启动");
  ASSERT_TRUE(log_file_path());
  EXPECT_EQ(log_file_path()->parent_path(), env.data() / "logs");
  EXPECT_NE(test::slurp(*log_file_path()).find("[boot] 应用启动"), std::string::npos);
  // An unchanged app.log proves that the later line went to the run log alone, not to both files.
  EXPECT_EQ(env.read("app.log"), app);
}

// The name carries local time at a fixed eight hours ahead, so the date can roll over: 1709150400
// is 20:00 UTC on 28 February and is named 04:00 on the 29th.
TEST(RunLog, NamesAreUtcPlusEight) {
  struct Case {
    uint64_t unix_seconds;
    const char* name;
  } cases[] = {
      {0, "run-19700101-080000.log"},
      {1'714'509'005, "run-20240501-043005.log"},  // 2024-04-30 20:30:05 UTC, last day of a month
      {1'709'150'400, "run-20240229-040000.log"},  // leap day
      {1'735'660'800, "run-20250101-000000.log"},  // 2024-12-31 16:00 UTC
  };
  for (auto& c : cases) EXPECT_EQ(run_log_name(c.unix_seconds), c.name) << c.unix_seconds;
}

TEST(RunLog, StartKeepsNineOlderRunLogsAndOtherFiles) {
  test::TestEnv env;
  for (int i = 10; i <= 20; ++i) env.write(fs::path("logs") / ("run-200001" + std::to_string(i) + "-000000.log"), "x");
  env.write("logs/notes.txt", "keep");
  open_run_log();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(env.data() / "logs")) left.push_back(e.path().filename().string());
  // Directory order is unspecified; sorted, "notes.txt" comes before every "run-" name.
  std::sort(left.begin(), left.end());
  // Eleven run logs went in; 12 to 20 remain, which with notes.txt makes ten. The newly chosen run
  // log is not among them, so choosing it creates no file yet.
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front(), "notes.txt");
  EXPECT_EQ(left[1], "run-20000112-000000.log");  // 10 and 11 were the oldest
}

TEST(RunLog, AFileOverTwoMegabytesIsCutToTheMarker) {
  test::TestEnv env;
  env.write("app.log", std::string(3'000'000, 'x'));
  append_app_log("[app] after");
  std::string s = env.read("app.log");
  ASSERT_EQ(s.rfind("[日志超过 2MB，已截断]\n[SystemTime { intervals: ", 0), 0u) << s.substr(0, 80);
  EXPECT_TRUE(s.ends_with("[app] after\n"));
  // One newline ends the marker and one ends the new entry, so nothing of the old three million
  // bytes is left.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
}

TEST(RunLog, ReadTailCountsLinesAndSurvivesBadBytes) {
  test::TestEnv env;
  EXPECT_EQ(read_run_log(std::nullopt), "");  // no run log chosen yet
  open_run_log();
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += "l" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  std::ofstream(*log_file_path(), std::ios::binary) << text;
  // A request for 0 lines still yields the last one.
  EXPECT_EQ(read_run_log(0), "l6000");
  EXPECT_EQ(read_run_log(2), "l5999\nl6000");
  // The returned text has no final newline, hence the added one.
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(count(read_run_log(std::nullopt)), 600);
  // 600 lines is the default and 5000 the ceiling, even when more are asked for and the file holds
  // 6000.
  EXPECT_EQ(count(read_run_log(10'000)), 5000);

  // Each invalid byte turns into its own U+FFFD, and the valid text around it is kept.
  std::ofstream(*log_file_path(), std::ios::binary) << "ok\n\xff\xfe bad\nlast";
  EXPECT_EQ(read_run_log(3), "ok\n\xEF\xBF\xBD\xEF\xBF\xBD bad\nlast");
}

TEST(Diagnostics, LayoutTextsRoundToWholeNumbers) {
  EXPECT_EQ(layout_text(620, 620.6), "无滚动（内容 621 / 可视 620）");
  EXPECT_EQ(layout_text(600, 700.4), "溢出 100px（内容 700 / 可视 600）");
  // One pixel of excess does not count as overflow.
  EXPECT_EQ(layout_text(600, 601), "无滚动（内容 601 / 可视 600）");
  EXPECT_EQ(layout_text(600, 602.5), "溢出 2px（内容 602 / 可视 600）");  // ties go to even
  test::TestEnv env;
  log_layout(0, 620, 700);
  EXPECT_EQ(env.read("layout.txt"), "溢出 80px（内容 700 / 可视 620）");
}

TEST(Diagnostics, DiagAppendsAndStartsOverPastHalfAMegabyte) {
  test::TestEnv env;
  diag("a");
  diag("b");
  EXPECT_EQ(env.read("diag.log"), "a\nb\n");
  // One byte more than 512 KiB; the old content is dropped, not trimmed.
  env.write("diag.log", std::string(524'289, 'x'));
  diag("c");
  EXPECT_EQ(env.read("diag.log"), "c\n");
}

TEST(Diagnostics, OneMessageIsCutToEightKibibytesInTheRunLogAndDiag) {
  test::TestEnv env;
  const std::string mark = "…（已截断）";
  // The limit is in bytes and includes the mark, which takes 18. In the last case 8192 - 18 - 1
  // leaves 8173 bytes, room for 2724 three-byte characters, so the result is 8191 bytes, one short
  // of the limit.
  struct Case {
    std::string msg;
    std::string kept;  // the message as written
  } cases[] = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'b'), std::string(8192 - mark.size(), 'b') + mark},
      {std::string(7'000'000, 'c'), std::string(8192 - mark.size(), 'c') + mark},
      // Never half a character before the mark.
      {std::string(1, 'd') + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "字"; return s; }(),
       "d" + [&] { std::string s; for (size_t i = 0; i < (8192 - mark.size() - 1) / 3; ++i) s += "字"; return s; }() + mark},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg.size());
    fs::remove(env.data() / "app.log");
    fs::remove(env.data() / "diag.log");
    append_app_log("[test] 之前的一行");
    append_app_log(c.msg);
    std::string log = env.read("app.log");
    // Even the seven-million-byte message must not trigger the 2 MB cut and cost the earlier line.
    EXPECT_NE(log.find("[test] 之前的一行\n"), std::string::npos) << "the history stays";
    EXPECT_TRUE(log.ends_with(" }] " + c.kept + "\n")) << log.size();
    diag(c.msg);
    EXPECT_EQ(env.read("diag.log"), c.kept + "\n");
  }
}

TEST(Faults, PanicLogsRunsTheProxyStepsAndWritesTheFaultFile) {
  test::TestEnv env;
  int steps = 0;
  set_panic_proxy_steps([&] { ++steps; });
  panic_hook("worker: boom");
  EXPECT_EQ(steps, 1);
  EXPECT_NE(env.read("app.log").find("] [panic] worker: boom\n"), std::string::npos);
  std::string fault = test::slurp(os::temp_dir() / "Quillvane-panic.log");
  EXPECT_EQ(fault.rfind("PANIC SystemTime { intervals: ", 0), 0u);
  EXPECT_TRUE(fault.ends_with(" }\nworker: boom\n")) << fault;
  // The hook holds a reference to the local steps, so it must be cleared before that goes out of
  // scope.
  set_panic_proxy_steps(nullptr);
}

TEST(Faults, GuardedBodiesAndThreadsSurviveExceptions) {
  test::TestEnv env;
  EXPECT_TRUE(run_guarded("ok", [] {}));
  EXPECT_FALSE(run_guarded("bad", [] { throw std::runtime_error("boom"); }));
  std::atomic<bool> done{false};
  ASSERT_TRUE(spawn_detached("thread", [&] {
    done = true;
    throw std::runtime_error("late");
  }));
  // The thread cannot be joined, so the log is polled for up to about two seconds. done is set
  // before the throw, so it is true once "late" shows up.
  for (int i = 0; i < 200 && env.read("app.log").find("late") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  EXPECT_NE(env.read("app.log").find("[panic] bad: boom"), std::string::npos);
  EXPECT_NE(env.read("app.log").find("[panic] thread: late"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
