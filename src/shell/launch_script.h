#pragma once
// The hidden script launcher that the restart and the update installation share: a PowerShell
// script in the data folder's "update" folder, started through a small VBScript so that no window
// shows, or by PowerShell directly when the launcher cannot be used.
//
// Writing a script:
//   ps_quote(text)             the text for inside PowerShell's single quotes: every ' and every
//                              typographic single quote (U+2018 to U+201B) doubled
//   ps_wait_line(pid)          the bounded wait for the old process, after the script's pause
//   ps1_bytes(lines)           UTF-8 with a byte-order mark, every line ended by CR LF
//   vbs_launcher_bytes(ps1)    the launcher naming the script: UTF-16LE with a byte-order mark
// Starting it: launch_script.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "os/script_host.h"

namespace qv::shell {

std::string ps_quote(std::string_view text);
std::string ps_wait_line(uint32_t pid);
std::string ps1_bytes(const std::vector<std::string>& lines);
// powershell: the PowerShell executable the launcher starts (the system folder's).
std::string vbs_launcher_bytes(const std::filesystem::path& ps1,
                               const std::filesystem::path& powershell = os::script_host_path(os::ScriptHost::powershell));

// PowerShell's arguments for running ps1 hidden.
std::vector<std::string> powershell_args(const std::filesystem::path& ps1);

// Starts wscript.exe with vbs; when that cannot be used, PowerShell directly with ps1: when the
// launcher was not written (vbs_written false), when a path holds "%" (which the launcher would
// expand as an environment variable), or when wscript.exe does not start. Both hosts come from
// the system folder, start without a window and are not waited for. Answers the host that started,
// or the error of the last one tried.
expected<os::ScriptHost, std::string> launch_script(const std::filesystem::path& vbs, const std::filesystem::path& ps1,
                                                    bool vbs_written, const os::ScriptJob& job);

// restart.ps1 for the program at exe, waiting first for the process old_pid.
std::string restart_ps1_bytes(const std::filesystem::path& exe, uint32_t old_pid);

}  // namespace qv::shell
