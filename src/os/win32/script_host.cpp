// The script hosts from the system folder, started hidden and left running. The scripts themselves
// wait and start the program again, so nothing is left for the program to do.
#include "os/script_host.h"

#include "os/win32/win.h"

#include "os/process.h"

namespace qv::os {
namespace fs = std::filesystem;

fs::path script_host_path(ScriptHost host) {
  fs::path sys = win::system_dir();
  return host == ScriptHost::wscript ? sys / L"wscript.exe" : sys / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

expected<void, std::string> start_script_host(ScriptHost host, const std::vector<std::string>& args,
                                              const ScriptJob&) {
  auto child = spawn_hidden(script_host_path(host), args);
  if (!child) return unexpected(child.error());
  return {};
}

std::optional<int> run_relaunch_helper(int, char**) { return std::nullopt; }

}  // namespace qv::os
