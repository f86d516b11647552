/*
 * Finds the program's own path and the folders it uses, and reads and changes environment
 * variables. Text is UTF-8 outside and UTF-16 towards Windows, converted at each call. The folder
 * functions build on env_text and fall back to temp_dir where a fallback exists.
 */
#include "os/paths.h"

#include "os/win32/win.h"

#include <aclapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <system_error>

namespace qv::os {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer means the path was cut, so only a shorter length is accepted. The buffer
    // doubles from 260 through 520 and 1040 up to 33280, where the check below gives up.
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> env_text(const char* name) {
  std::wstring w = win::wide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    // Set to the empty text, or unset.
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  }
  // The first call counts the terminator, the second does not: for abc they give 4 and 3, and the
  // resize drops the extra character.
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  if (!win::valid_utf16(v)) return std::nullopt;
  return win::narrow(v);
}

bool set_env(const char* name, const std::string& value) {
  // Through the C runtime, so its copy of the environment and the process's agree.
  return ::_wputenv_s(win::wide(name).c_str(), win::wide(value).c_str()) == 0;
}

// The C runtime removes a variable that is given an empty value, so set_env with an empty value
// does the same.
bool unset_env(const char* name) { return ::_wputenv_s(win::wide(name).c_str(), L"") == 0; }

std::optional<fs::path> appdata_dir() {
  if (auto v = env_text("APPDATA")) return u8path(*v);
  return std::nullopt;
}

fs::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  std::wstring t(buf, n);
  while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  return fs::path(t);
}

// The hand-over goes through a named pipe (single_instance.cpp); nothing needs this folder there.
fs::path handover_dir() { return temp_dir(); }

bool dir_owned_by_current_user(const fs::path& dir) {
  DWORD attr = ::GetFileAttributesW(dir.c_str());
  // A link or junction is refused even if its target belongs to the user.
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) || (attr & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // owner points into sd, so the comparison must come before sd is freed.
  bool ours = owner && win::own_sid() && ::EqualSid(owner, win::own_sid());
  ::LocalFree(sd);
  return ours;
}

fs::path os_state_dir() {
  fs::path base;
  if (auto v = env_text("LOCALAPPDATA"); v && !v->empty()) base = u8path(*v);
  else base = temp_dir();
  fs::path p = base / "quillvane-os";
  std::error_code ec;
  // Creation errors are ignored: the path is returned either way, and a caller meets the failure
  // when using it.
  fs::create_directories(p, ec);
  return p;
}

std::string executable_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

fs::path system_library_dir() { return fs::path(L"C://Windows//System32"); }

}  // namespace qv::os
