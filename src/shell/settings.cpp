/*
 * Reads and changes settings.json as one whole object: a getter parses the file again on each
 * call, and a setter holds SETTINGS_LOCK while it loads the object, changes it in memory and
 * writes all of it back. Without the lock two setters could start from the same old object, and
 * the later write would drop the earlier change.
 */
#include "shell/settings.h"

#include <fmt/format.h>

#include "shell/files.h"
#include "shell/log.h"

namespace qv::shell {

// Not recursive: code that already holds it must not call set_setting or settings_set.
std::mutex SETTINGS_LOCK;

namespace {

// The keys settings_get fills in, in this order, with their defaults.
const std::pair<const char*, json> kDefaults[] = {
    {"auto_start", false}, {"silent_start", false}, {"auto_connect", false}, {"test_mode", "delay"},
    {"test_timeout", 8000}, {"toast_seconds", 3},   {"mode", "rule"},        {"allow_lan", false},
    {"tun", false},         {"uwp_loopback", false},
};

json load_object() {
  json s = load_settings();
  return s.is_object() ? s : json::object();
}

}  // namespace

json load_settings() {
  auto text = read_file(settings_path());
  if (!text) return nullptr;
  std::string_view t = *text;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  json v = json_parse_or_discarded(t);
  return v.is_discarded() ? json(nullptr) : v;
}

// Only a JSON true gives true: the string "true", the number 1 or an absent key gives false, and
// kDefaults is not consulted.
bool get_bool_setting(std::string_view key) {
  json s = load_settings();
  if (!s.is_object()) return false;
  auto it = s.find(std::string(key));
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string get_mode_setting() {
  json s = load_settings();
  if (s.is_object()) {
    auto it = s.find("mode");
    if (it != s.end() && it->is_string()) return it->get<std::string>();
  }
  return "rule";
}

expected<void, std::string> set_setting(std::string_view key, const json& value) {
  std::lock_guard g(SETTINGS_LOCK);
  json s = load_settings();
  if (!s.is_object()) s = json::object();
  s[std::string(key)] = value;
  auto w = write_json_file(settings_path(), s);
  // No caller answers with this write, so a lost change would otherwise leave no trace.
  if (!w) append_app_log(fmt::format("[settings] 设置 {} 没能保存：{}", key, w.error()));
  return w;
}

json settings_get() {
  // Defaults are added to the answer only; the file is not written.
  json s = load_object();
  for (auto& [k, v] : kDefaults)
    if (!s.contains(k)) s[k] = v;
  return s;
}

// Merges v into the stored object: keys that v lacks keep their values, and mode is passed over,
// so changing it takes set_setting.
expected<std::string, std::string> settings_set(const json& v) {
  std::lock_guard g(SETTINGS_LOCK);
  json s = load_object();
  if (v.is_object())
    for (auto& [k, val] : v.items())
      if (k != "mode") s[k] = val;
  if (auto w = write_json_file(settings_path(), s); !w) return unexpected("保存失败：" + w.error());
  return std::string("已保存");
}

}  // namespace qv::shell
