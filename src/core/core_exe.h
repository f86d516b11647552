#pragma once
// Where the core executable lies, whether the TUN driver library is present, the image path of a
// process and which processes listen on a TCP port. Stateless: each call asks the system afresh, and
// every refusal of the system gives the empty answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// The core's file name on this platform ("mihomo.exe" on Windows).
std::string core_exe_name();

// The first existing candidate: 内核/ beside the program, runtime/ in the data directory, the program
// folder, then 内核/ one, two and three folders up. Answered canonical (no ".." left), so it can be
// compared with the image paths of running processes.
std::optional<std::filesystem::path> find_core_exe();

// "wintun.dll" in the core folder, the program folder or the system library folder.
bool wintun_available();

// Full image path of a process; "" when it cannot be read.
std::string process_image_name(uint32_t pid);

// PIDs listening on the TCP port (IPv4 and IPv6), ascending, without repeats.
std::vector<uint32_t> parse_netstat_listening(uint16_t port);
// The parser behind it, on the text "netstat -ano" prints.
std::vector<uint32_t> parse_netstat_listening_text(std::string_view text, uint16_t port);

}  // namespace qv::core
