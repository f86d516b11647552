// The restart scripts byte for byte, and the launcher's choice of script host.
#include "shell/launch_script.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "common/test_env.h"
#include "common/text.h"
#include "os/paths.h"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// Emits each UTF-16 code unit low byte first and adds no byte-order mark, so a test can write its
// expected text in UTF-8. 李 (U+674E) becomes the bytes 4E 67.
std::string utf16le(std::string_view utf8) {
  std::string out;
  for (char16_t u : utf8_to_utf16(utf8)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// In a single-quoted PowerShell literal a quote is escaped by doubling it. PowerShell also takes
// U+2018, U+2019, U+201A and U+201B as single quotes, so each of these is doubled as itself; left
// single, one of them in a folder name would end the literal early. A % has no meaning there and
// stays as it is.
TEST(RestartScript, PowerShellScriptBytes) {
  struct Case {
    const char* exe;
    const char* literal;  // as it stands between the quotes
  } cases[] = {
      {R"(C:\Program Files\Quillvane\Quillvane.exe)", R"(C:\Program Files\Quillvane\Quillvane.exe)"},
      {R"(C:\it's\Quillvane.exe)", R"(C:\it''s\Quillvane.exe)"},
      {"C:\\Users\\O\u2019Neil\\Quillvane.exe", "C:\\Users\\O\u2019\u2019Neil\\Quillvane.exe"},
      {"C:\\\u2018a\u201A\u201Bb'\\Q.exe", "C:\\\u2018\u2018a\u201A\u201A\u201B\u201Bb''\\Q.exe"},
      {R"(C:\100%\Quillvane.exe)", R"(C:\100%\Quillvane.exe)"},
  };
  for (auto& c : cases) {
    // The UTF-8 mark makes Windows PowerShell read the file as UTF-8; without it the system code
    // page applies and a path outside ASCII breaks.
    std::string want = "\xEF\xBB\xBF"
                       "$ErrorActionPreference = 'Stop'\r\n"
                       "Start-Sleep -Seconds 2\r\n"
                       "Wait-Process -Id 4321 -Timeout 30 -ErrorAction SilentlyContinue\r\n"
                       "Start-Process -FilePath '" +
                       std::string(c.literal) + "'\r\n";
    EXPECT_EQ(restart_ps1_bytes(os::u8path(c.exe), 4321), want) << c.exe;
  }
}

// Inside a VBScript string two quotes stand for one, so the three quotes before the path open the
// string and then give one literal quote. Both paths reach the shell quoted, which keeps a folder
// with blanks in one piece.
TEST(RestartScript, LauncherBytes) {
  std::string bytes = vbs_launcher_bytes(os::u8path(R"(C:\Users\李\AppData\Roaming\Quillvane\update\restart.ps1)"),
                                         os::u8path(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
  std::string text =
      "Dim sh\r\n"
      "Set sh = CreateObject(\"WScript.Shell\")\r\n"
      R"(sh.Run """C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"" -NoProfile -ExecutionPolicy Bypass )"
      R"(-WindowStyle Hidden -File ""C:\Users\李\AppData\Roaming\Quillvane\update\restart.ps1""", 0, False)"
      "\r\n";
  EXPECT_EQ(bytes, "\xFF\xFE" + utf16le(text));
  // Checks utf16le itself against spelled-out bytes: 2 for the mark and 6 characters of 2 bytes
  // make 14. The explicit length is needed because the literal holds zero bytes, and it is split
  // after FE because the D that follows is a hex digit and would join the escape.
  EXPECT_EQ(bytes.substr(0, 14), std::string("\xFF\xFE" "D\0i\0m\0 \0s\0h\0", 14));
  // A quote inside the path (possible on Linux) stays inside the VBScript string.
  std::string quoted = vbs_launcher_bytes("/tmp/a\"b/restart.ps1", "/ps");
  EXPECT_NE(quoted.find(utf16le(R"(-File ""/tmp/a""b/restart.ps1""", 0, False)")), std::string::npos);
}

// The hosts' starts as the OS stand-in records them.
std::vector<json> started() {
  // A log that does not exist gives an empty list, so "nothing was started" shows up as a wrong
  // count and not as an exception.
  std::vector<json> lines;
  std::ifstream in(os::os_state_dir() / "tools.log");
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  return lines;
}

// wscript is tried first, but only with a launcher on disk and no % in the path, since
// WScript.Shell's Run expands %name% as an environment variable. Otherwise, or when wscript fails
// to start, PowerShell gets the .ps1 directly.
TEST(LaunchScript, WscriptFirstThenPowerShellFromTheSystemFolder) {
  const char* wscript = "wscript.exe";
  const char* powershell = "WindowsPowerShell/v1.0/powershell.exe";  // below the system folder
  struct Case {
    const char* what;
    const char* tools_json;
    bool vbs_written;
    const char* dir;
    // An attempt that fails is logged too, so "wscript cannot start" expects two entries.
    std::vector<std::string> hosts;  // started, in order, below the system folder
    std::optional<os::ScriptHost> answer;
  } cases[] = {
      {"wscript starts", "{}", true, "update", {wscript}, os::ScriptHost::wscript},
      {"wscript cannot start", R"({"wscript.exe": {"missing": true}})", true, "update",
       {wscript, powershell}, os::ScriptHost::powershell},
      {"neither starts",
       R"({"wscript.exe": {"missing": true}, "powershell.exe": {"missing": true}})", true, "update",
       {wscript, powershell}, std::nullopt},
      {"launcher not written", "{}", false, "update", {powershell}, os::ScriptHost::powershell},
      {"a % in the path", "{}", true, "100%done", {powershell}, os::ScriptHost::powershell},
  };
  for (auto& c : cases) {
    test::TestEnv env;
    // The temporary stream closes at the end of this statement, so the table is complete on disk
    // before launch_script runs.
    std::ofstream(os::os_state_dir() / "tools.json") << c.tools_json;
    fs::path dir = env.root() / c.dir, vbs = dir / "restart.vbs", ps1 = dir / "restart.ps1";
    // The stand-in goes on to start the program again: here a program that does nothing.
    auto r = launch_script(vbs, ps1, c.vbs_written, {"/bin/true", 1});
    auto lines = started();
    std::string sys = os::path_text(os::system_library_dir()) + "/";
    // Stops the case here on a mismatch, because the loop indexes c.hosts by the log's lines and
    // lines.back() below needs at least one.
    ASSERT_EQ(lines.size(), c.hosts.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["tool"], sys + c.hosts[i]) << c.what;
    if (c.answer) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // When both hosts fail, the error names PowerShell, the last one tried.
      EXPECT_EQ(r.error(), "cannot start " + sys + powershell + ": No such file or directory") << c.what;
    }
    // Only the last attempt's arguments are checked: wscript gets the .vbs path alone, PowerShell
    // its switches and the .ps1.
    json last = lines.back();
    if (last["tool"] == sys + wscript) {
      EXPECT_EQ(last["args"], json::array({os::path_text(vbs)})) << c.what;
    } else {
      EXPECT_EQ(last["args"], json::array({"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                           "-File", os::path_text(ps1)}))
          << c.what;
      EXPECT_EQ(last["cmdline"], "\"" + sys + powershell + "\" -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File " +
                                     os::path_text(ps1))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace qv::shell
