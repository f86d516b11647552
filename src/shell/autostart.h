#pragma once
// Starting with Windows: the value "Quillvane" under the current user's Run key, holding the
// quoted program path and " --silent" (the argument only marks such starts; nothing reads it).
#include <string>

#include "common/expected.h"

namespace qv::shell {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "Quillvane";

// Whether the value can be read; its data is not compared with this program's path.
bool autostart_get();
// Writes or deletes the value and answers enable; a missing value is no error when deleting.
expected<bool, std::string> autostart_set(bool enable);

}  // namespace qv::shell
