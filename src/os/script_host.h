#pragma once
// The Windows script hosts the restart and update scripts run under: the hidden launcher
// wscript.exe and PowerShell, both from the system folder, started without a window and left
// running (the program does not wait for them).
//
// Linux has neither. Starting a host there is recorded as the other stand-in tools are (one line
// in "tools.log" of the OS state folder, with the Windows command line it would run; a member
// {"<host file name>": {"missing": true}} in "tools.json" makes the start fail), and then the
// OS layer does what the program's scripts do: after their pause it waits, bounded, for the old
// process to end, swaps in an update when the job carries one, and starts the program again, with
// this process's environment and standard output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace qv::os {

enum class ScriptHost { wscript, powershell };

// The host's executable in the system folder.
std::filesystem::path script_host_path(ScriptHost host);

// What the started script goes on to do, for a platform that cannot run it.
struct ScriptJob {
  std::filesystem::path program;  // started again
  uint32_t old_pid = 0;           // waited for first, at most 30 s
  // An update's swap before the start, as apply.ps1 does it: an earlier swap_aside is deleted,
  // program is renamed to swap_aside and swap_in moved into its place (copied across volumes); when
  // that move fails, program gets its name back and nothing starts. None when swap_in is empty.
  std::filesystem::path swap_in;
  std::filesystem::path swap_aside;
};

// Starts host with args (the script's path among them).
expected<void, std::string> start_script_host(ScriptHost host, const std::vector<std::string>& args,
                                              const ScriptJob& job);

// When argv is a start of the relaunch helper, runs it (it ends by starting the program in its
// place) and answers the exit code for a failure; none for an ordinary start.
std::optional<int> run_relaunch_helper(int argc, char** argv);

}  // namespace qv::os
