#pragma once
// settings.json: no cache, the file is the only state; changes serialised by one lock.
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace qv::shell {

extern std::mutex SETTINGS_LOCK;

// The parsed file (a leading BOM skipped); null when missing, unreadable or not JSON.
json load_settings();
bool get_bool_setting(std::string_view key);
std::string get_mode_setting();
void set_setting(std::string_view key, const json& value);

// Command bodies.
json settings_get();
std::string settings_set(const json& v);

}  // namespace qv::shell
