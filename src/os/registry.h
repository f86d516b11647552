#pragma once
// Current-user registry values (HKEY_CURRENT_USER), addressed by key path and value name as on
// Windows, e.g. "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::os {

// None when the key or value is missing or of another type.
std::optional<uint32_t> registry_get_dword(std::string_view key, std::string_view name);
std::optional<std::string> registry_get_string(std::string_view key, std::string_view name);
// Opens the key for writing, created when missing; the error names the key.
expected<void, std::string> registry_open_for_write(std::string_view key);
// Keys are created as needed. Errors are texts naming the key.
expected<void, std::string> registry_set_dword(std::string_view key, std::string_view name, uint32_t v);
expected<void, std::string> registry_set_string(std::string_view key, std::string_view name,
                                                std::string_view v);
// Deleting a value that does not exist succeeds.
expected<void, std::string> registry_delete_value(std::string_view key, std::string_view name);

}  // namespace qv::os
