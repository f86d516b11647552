/*
 * Checks how build_on_config_thread turns an exception into a false result and a single log line,
 * and that a normal build returns true and logs no fault.
 */
#include "main/app.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/test_env.h"

namespace qv::app {
namespace {

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches would count as well.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StartUp, AFaultOfTheConfigurationThreadIsLoggedOnceWithItsCause) {
  test::TestEnv env;
  EXPECT_FALSE(build_on_config_thread([] { throw std::runtime_error("图标数据损坏"); }));
  std::string log = env.read("app.log");
  EXPECT_EQ(count_of(log, "[panic]"), 1u) << log;
  EXPECT_NE(log.find("[panic] build_app_context: 图标数据损坏"), std::string::npos) << log;
  EXPECT_EQ(log.find("Quillvane启动失败"), std::string::npos) << log;

  bool ran = false;
  EXPECT_TRUE(build_on_config_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The log still holds the first run's line, so a count of one means the good run added none.
  EXPECT_EQ(count_of(env.read("app.log"), "[panic]"), 1u);
}

}  // namespace
}  // namespace qv::app
