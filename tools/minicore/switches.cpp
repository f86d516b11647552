/*
 * Reads the test switches from disk afresh on each call and caches nothing, so an edit to the file
 * takes effect at the next read. Only consume_start_failure writes the file back, to count down
 * the planned failures. The functions that open the files share one mutex, which orders threads of
 * this process but not other processes.
 */
#include "switches.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace qv::minicore {
namespace fs = std::filesystem;
namespace {

std::mutex file_lock;

// A missing file, broken JSON or a top level that is no object all give an empty object, so each
// lookup falls back to its default.
json read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json v = json_parse_or_discarded(ss.str());
  return v.is_object() ? v : json::object();
}

// A value of the wrong type counts as absent, so one bad entry leaves the other switches working.
template <class T>
T get_or(const json& obj, const char* key, T dflt) {
  auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return dflt;
  }
}

}  // namespace

fs::path switches_path(const fs::path& home) { return home / "minicore.json"; }

Switches read_switches(const fs::path& home) {
  std::lock_guard g(file_lock);
  json j = read_json(switches_path(home));
  Switches s;
  s.fail_starts = get_or(j, "fail_starts", 0);
  s.fail_text = get_or<std::string>(j, "fail_text", s.fail_text);
  s.fail_tun_starts = get_or(j, "fail_tun_starts", 0);
  s.refuse_reload = get_or(j, "refuse_reload", false);
  s.refuse_reload_listeners = get_or(j, "refuse_reload_listeners", false);
  s.controller = get_or<std::string>(j, "controller", "normal");
  s.ignore_mode = get_or(j, "ignore_mode", false);
  // An integer such as 120 is a fixed delay of 120 ms and "timeout" is a timeout; anything else,
  // even 1.5, becomes an error.
  if (auto it = j.find("delays"); it != j.end() && it->is_object()) {
    for (auto& [name, v] : it->items()) {
      DelaySwitch d;
      if (v.is_number_integer()) d.ms = v.get<int64_t>();
      else if (v == "timeout") d.kind = DelaySwitch::timeout;
      else d.kind = DelaySwitch::error;
      s.delays[name] = d;
    }
  }
  if (auto it = j.find("traffic"); it != j.end() && it->is_array()) s.traffic = *it;
  s.traffic_after = get_or<std::string>(j, "traffic_after", "real");
  s.connections_null = get_or(j, "connections_null", false);
  s.unsupported_as_direct = get_or(j, "unsupported_as_direct", false);
  s.request_log = get_or(j, "request_log", false);
  return s;
}

std::optional<std::string> consume_start_failure(const fs::path& home, bool tun_enabled) {
  std::lock_guard g(file_lock);
  fs::path p = switches_path(home);
  json j = read_json(p);
  // A count of 2 is stored as 1, a negative count stays as it is and so fails each start, and 0
  // does nothing. This changes only the copy in memory.
  auto take = [&](const char* key) {
    int n = get_or(j, key, 0);
    if (n == 0) return false;
    if (n > 0) j[key] = n - 1;
    return true;
  };
  std::optional<std::string> reason;
  // A start refused by fail_starts does not also use up one of fail_tun_starts.
  if (take("fail_starts")) reason = get_or<std::string>(j, "fail_text", "start refused by test switch");
  else if (tun_enabled && take("fail_tun_starts")) reason = "start TUN listening error: device or resource busy";
  if (reason) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << json_pretty(j);
  }
  return reason;
}

void log_request(const fs::path& home, const std::string& method, const std::string& target, const std::string& body,
                 bool authorized) {
  // Must stay before the lock: read_switches takes the same non-recursive mutex.
  if (!read_switches(home).request_log) return;
  std::lock_guard g(file_lock);
  std::ofstream out(home / "requests.log", std::ios::binary | std::ios::app);
  out << json_compact(json{{"method", method}, {"path", target}, {"body", body}, {"authorized", authorized}}) << '\n';
}

}  // namespace qv::minicore
