#include "os/cmdline.h"

#include <gtest/gtest.h>

namespace qv::os {
namespace {

// What the Windows runtime splits back out of each quoted argument is the argument itself.
TEST(WindowsCommandLine, ArgumentsSurviveTheRuntimesSplit) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"abc", "abc"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\)", R"(C:\dir\)"},                   // backslashes mean nothing without a quote
      {R"(C:\my dir\)", R"("C:\my dir\\")"},          // before the closing quote they are doubled
      {R"(a\\"b c)", R"("a\\\\\"b c")"},              // before a quote too, and the quote escaped
      {R"(\\server\share\x y)", R"("\\server\share\x y")"},
      {"-File", "-File"},
      {"李 四", "\"李 四\""},
  };
  for (auto& c : cases) EXPECT_EQ(windows_quote_arg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line(R"(C:\Windows\System32\wscript.exe)", {R"(C:\Users\a b\update\restart.vbs)"}),
            R"("C:\Windows\System32\wscript.exe" "C:\Users\a b\update\restart.vbs")");
  EXPECT_EQ(windows_command_line("explorer", {}), R"("explorer")");
}

}  // namespace
}  // namespace qv::os
