#pragma once
// Test switches, read from "minicore.json" in the home folder (-d) at every start and request, and
// the request log "requests.log" there. tools/minicore/README.md describes both.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace qv::minicore {

struct DelaySwitch {
  enum Kind { fixed, timeout, error } kind = fixed;
  int64_t ms = 0;
};

struct Switches {
  int fail_starts = 0;       // the next N starts exit at once (negative: every start)
  std::string fail_text = "start refused by test switch";
  int fail_tun_starts = 0;   // the next N starts with tun.enable exit at once
  bool refuse_reload = false;
  bool refuse_reload_listeners = false;
  std::string controller = "normal";  // "normal", "stall" (accept, never answer), "closed"
  bool ignore_mode = false;
  std::map<std::string, DelaySwitch> delays;
  std::optional<json> traffic;          // scripted /traffic lines
  std::string traffic_after = "real";   // after the script: "real", "silence" or "close"
  bool connections_null = false;
  bool unsupported_as_direct = false;
  bool request_log = false;  // write requests.log (off by default: request bodies carry passwords)
};

std::filesystem::path switches_path(const std::filesystem::path& home);
// A missing or unreadable file gives the defaults.
Switches read_switches(const std::filesystem::path& home);
// Counts one start against fail_starts / fail_tun_starts and answers the text to exit with, if any.
std::optional<std::string> consume_start_failure(const std::filesystem::path& home, bool tun_enabled);

// Appends {"authorized","body","method","path"} as one JSON line when the switch asks for it.
void log_request(const std::filesystem::path& home, const std::string& method, const std::string& target,
                 const std::string& body, bool authorized);

}  // namespace qv::minicore
