// The Windows tools, run for real. Each is started by its full path in the system folders, never
// looked up through the search order, so no file of the same name in the program's folder or the
// working folder can stand in for it.
#include "os/tools.h"

#include "os/win32/win.h"

#include "common/text.h"
#include "os/paths.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

using win::system_dir;
using win::windows_dir;

expected<fs::path, std::string> tool_path(std::string_view tool) {
  std::string t = ascii_lower(tool);
  if (t.ends_with(".exe")) t.resize(t.size() - 4);
  if (t == "powershell") return system_dir() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  if (t == "explorer") return windows_dir() / L"explorer.exe";
  for (std::string_view known : {"netstat", "tasklist", "taskkill", "checknetisolation", "cmd", "ipconfig", "wscript"})
    if (t == known) return system_dir() / u8path(std::string(known) + ".exe");
  return unexpected("unknown tool " + std::string(tool));
}

}  // namespace

expected<Captured, std::string> run_tool(std::string_view tool, const std::vector<std::string>& args) {
  auto exe = tool_path(tool);
  if (!exe) return unexpected(exe.error());
  return run_captured(*exe, args);
}

expected<void, std::string> start_tool(std::string_view tool, const std::vector<std::string>& args) {
  auto exe = tool_path(tool);
  if (!exe) return unexpected(exe.error());
  auto child = spawn_hidden(*exe, args);
  if (!child) return unexpected(child.error());
  return {};
}

std::string netstat_tcp_text() {
  auto run = run_tool("netstat", {"-ano", "-p", "TCP"});
  return run ? run->out : std::string();
}

}  // namespace qv::os
