#pragma once
// Shared by the win32 backend files: text is UTF-8 inside the program and UTF-16 at the Windows calls.
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::os::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Whether the UTF-16 text holds no unpaired surrogate.
bool valid_utf16(std::wstring_view utf16);

// The system's text for an error code: "Access is denied.".
std::string error_message(DWORD code);
// The same with the code: "Access is denied. (os error 5)".
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(::GetLastError()); }

// The system folder (System32) and the Windows folder, as the system names them.
std::filesystem::path system_dir();
std::filesystem::path windows_dir();

// Winsock started once for the process; every socket call goes after it.
void winsock_ready();

// The current user's SID as text ("S-1-5-21-..."), "" when it cannot be read.
std::string user_sid();
// The current user's SID, kept for the life of the process; null when it cannot be read.
PSID own_sid();
// Whether a process token belongs to the current user.
bool token_is_ours(HANDLE token);

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace qv::os::win
