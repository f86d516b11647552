#pragma once
// The Windows tools the program runs: "netstat", "tasklist", "taskkill", "CheckNetIsolation.exe",
// "powershell", "cmd", "ipconfig", "explorer", "wscript.exe". Callers build the same command lines and
// read the same Windows-format output on every platform.
//
// Linux: netstat, tasklist and taskkill are answered from /proc and signals in the Windows formats,
// so port ownership and process handling work for real. The others are simulated: each run is
// recorded as one JSON line {"tool":..,"args":[..]} in "tools.log" of the OS state folder, and answers
// what "tools.json" there holds for the tool (lower-cased): {"<tool>": {"exit": 0, "out": "", "err": ""}},
// or a list of such answers taken one per run (the last one answers every later run), and
// {"missing": true} for a tool that cannot be started. A tool not named there ends with 0, no output.
// A tool started by its full path answers under its file name, and its line carries the Windows
// command line it would be started with ("cmdline").
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "os/process.h"

namespace qv::os {

// Runs the tool to completion, without a window and without a time limit, output captured.
expected<Captured, std::string> run_tool(std::string_view tool, const std::vector<std::string>& args);
// Starts the tool and leaves it running (Explorer, the script host).
expected<void, std::string> start_tool(std::string_view tool, const std::vector<std::string>& args);

// The emulated answers, exposed for tests.
std::string netstat_tcp_text();

}  // namespace qv::os
