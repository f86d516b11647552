/*
 * Converts text between UTF-8 and UTF-16, words system errors, finds the Windows folders, starts
 * Winsock and identifies the current user. The conversions call Windows twice, first for the
 * length and then for the text. The user's SID is read from the process token once and kept, and
 * both its text form and the token comparison build on that copy.
 */
#include "os/win32/win.h"

#include <sddl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qv::os::win {

std::wstring wide(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. The
  // explicit length also means the view needs no terminating NUL.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool valid_utf16(std::wstring_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 passes, D83D at the end fails.
      // The extra step skips the low half, which would be rejected on its own.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string error_message(DWORD code) {
  wchar_t* buf = nullptr;
  // Windows allocates buf, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as
  // %1 alone, since no arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  std::string out = narrow(text);
  return out.empty() ? "error " + std::to_string(code) : out;
}

std::string error_text(DWORD code) { return error_message(code) + " (os error " + std::to_string(code) + ")"; }

std::filesystem::path system_dir() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // 0 means failure, and MAX_PATH or more is the size needed with no path stored; both take the
  // fixed folder.
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buf, n)) : std::filesystem::path(L"C:\\Windows\\System32");
}

std::filesystem::path windows_dir() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buf, n)) : std::filesystem::path(L"C:\\Windows");
}

void winsock_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {

// The TOKEN_USER of a token, in a buffer of the size the system asks for.
std::unique_ptr<char[]> token_user(HANDLE token) {
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  // The first call is expected to fail and only yield the size. The SID inside TOKEN_USER points
  // into this same buffer, so it is valid only while the buffer lives.
  if (len == 0) return nullptr;
  auto buf = std::make_unique<char[]>(len);
  if (!::GetTokenInformation(token, TokenUser, buf.get(), len, &len)) return nullptr;
  return buf;
}

std::unique_ptr<char[]> own_user() {
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return nullptr;
  auto u = token_user(t);
  ::CloseHandle(t);
  return u;
}

}  // namespace

PSID own_sid() {
  // The static keeps the buffer alive behind the returned pointer, which callers must not free. A
  // failed first read is kept too, so later calls also give null.
  static const std::unique_ptr<char[]> mine = own_user();
  return mine ? reinterpret_cast<TOKEN_USER*>(mine.get())->User.Sid : nullptr;
}

std::string user_sid() {
  static const std::string sid = [] {
    wchar_t* text = nullptr;
    if (!own_sid() || !::ConvertSidToStringSidW(own_sid(), &text)) return std::string();
    std::string s = narrow(text);
    ::LocalFree(text);
    return s;
  }();
  return sid;
}

bool token_is_ours(HANDLE token) {
  auto theirs = token_user(token);
  // If either SID cannot be read the answer is false.
  return own_sid() && theirs && ::EqualSid(own_sid(), reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid);
}

}  // namespace qv::os::win
