#pragma once
// Content that only the current user can read back, for secrets kept in files (the sign-in).
// Windows: DPAPI for the current user. Linux: AES-256-GCM under a per-user key of 32 random bytes in
// os_state_dir()/protect.key (mode 0600), made on first use.
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::os {

// The protected form of plain.
expected<std::string, std::string> protect_data(std::string_view plain);
// The plain bytes of protect_data's output. Fails for anything else: other bytes, a damaged form, or
// a form protected for another user (another key).
expected<std::string, std::string> unprotect_data(std::string_view bytes);
// Whether the bytes carry the protected form's marker, which plain text never begins with.
bool looks_protected(std::string_view bytes);

}  // namespace qv::os
