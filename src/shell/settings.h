#pragma once
// settings.json: no cache, the file is the only state; changes serialised by one lock.
#include <mutex>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::shell {

extern std::mutex SETTINGS_LOCK;

// The parsed file (a leading BOM skipped); null when missing, unreadable or not JSON.
json load_settings();
bool get_bool_setting(std::string_view key);
std::string get_mode_setting();
// A failed write keeps the previous file and is logged; the error is answered too.
expected<void, std::string> set_setting(std::string_view key, const json& value);

// Command bodies. settings_set answers "已保存", or "保存失败：" and the system's error.
json settings_get();
expected<std::string, std::string> settings_set(const json& v);

}  // namespace qv::shell
