/*
 * Reads, writes and deletes values under HKEY_CURRENT_USER, with UTF-8 text outside and UTF-16
 * inside. Both getters go through read_raw and then check the type, so a missing value and one of
 * the wrong type look the same to the caller. Writers go through with_write_key, which opens or
 * creates the key, runs the given call and turns its status into an error text. No key stays open
 * between calls.
 */
#include "os/registry.h"

#include "os/win32/win.h"

#include <cstring>
#include <vector>

namespace qv::os {
namespace {

// Closes the key on every return path; a failed open leaves h null and nothing to close.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

std::string key_text(std::string_view key) { return "HKCU\\" + std::string(key); }

// The raw value and its type; none when the key or the value cannot be read.
std::optional<std::pair<DWORD, std::vector<BYTE>>> read_raw(std::string_view key, std::string_view name) {
  Key k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, win::wide(key).c_str(), 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring n = win::wide(name);
  // Size and data come from two calls, and another program may change the value between them. If
  // it grows from 10 to 20 bytes, the second call reports ERROR_MORE_DATA and the loop asks for
  // the size again, up to four times.
  for (int tries = 0; tries < 4; ++tries) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(k.h, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    LSTATUS st = ::RegQueryValueExW(k.h, n.c_str(), nullptr, &type, data.data(), &size);
    if (st == ERROR_MORE_DATA) continue;  // grew in between
    if (st != ERROR_SUCCESS) return std::nullopt;
    // The value may also have shrunk, so only the bytes really read are kept.
    data.resize(size);
    return std::make_pair(type, std::move(data));
  }
  return std::nullopt;
}

// fn gets an open key that is valid only during the call, and must return a registry status, not
// use GetLastError.
expected<void, std::string> with_write_key(std::string_view key, const auto& fn) {
  Key k;
  LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, win::wide(key).c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                 nullptr, &k.h, nullptr);
  if (st != ERROR_SUCCESS)
    return unexpected("无法打开注册表项 " + key_text(key) + "：" + win::error_text(static_cast<DWORD>(st)));
  st = fn(k.h);
  if (st != ERROR_SUCCESS) return unexpected(key_text(key) + "：" + win::error_text(static_cast<DWORD>(st)));
  return {};
}

}  // namespace

// Proves that the key can be written by opening it; a missing key is created and stays.
expected<void, std::string> registry_open_for_write(std::string_view key) {
  return with_write_key(key, [](HKEY) { return static_cast<LSTATUS>(ERROR_SUCCESS); });
}

std::optional<uint32_t> registry_get_dword(std::string_view key, std::string_view name) {
  auto v = read_raw(key, name);
  if (!v || v->second.size() != 4) return std::nullopt;
  const BYTE* b = v->second.data();
  // The bytes are put together by hand: 01 02 00 00 gives 513 here, and 00 00 02 01 gives the same
  // in the big-endian branch. The top byte is widened first, because shifting it as an int could
  // reach the sign bit.
  if (v->first == REG_DWORD) return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  if (v->first == REG_DWORD_BIG_ENDIAN)
    return static_cast<uint32_t>(static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  return std::nullopt;
}

std::optional<std::string> registry_get_string(std::string_view key, std::string_view name) {
  auto v = read_raw(key, name);
  if (!v || (v->first != REG_SZ && v->first != REG_EXPAND_SZ && v->first != REG_MULTI_SZ)) return std::nullopt;
  // Stored strings need not end in a null nor have an even length; an odd last byte is dropped, so
  // 7 bytes give 3 characters. Trailing nulls go before separators are replaced, so a multi-string
  // of a and b becomes two lines with no empty ones after them.
  std::wstring text(v->second.size() / 2, L'\0');
  std::memcpy(text.data(), v->second.data(), text.size() * 2);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  // A multi-string's separators become line feeds; an expandable one is not expanded.
  if (v->first == REG_MULTI_SZ)
    for (auto& c : text)
      if (c == L'\0') c = L'\n';
  return win::narrow(text);
}

expected<void, std::string> registry_set_dword(std::string_view key, std::string_view name, uint32_t v) {
  std::wstring n = win::wide(name);
  return with_write_key(key, [&](HKEY k) {
    DWORD d = v;
    return ::RegSetValueExW(k, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  });
}

expected<void, std::string> registry_set_string(std::string_view key, std::string_view name, std::string_view v) {
  std::wstring n = win::wide(name);
  std::wstring data = win::wide(v);
  // The stored size is in bytes and includes the terminator: "ab" takes 6.
  return with_write_key(key, [&](HKEY k) {
    return ::RegSetValueExW(k, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  });
}

// Deleting what is not there succeeds, so repeated calls do no harm. Unlike the setters, this
// never creates the key.
expected<void, std::string> registry_delete_value(std::string_view key, std::string_view name) {
  Key k;
  LSTATUS st = ::RegOpenKeyExW(HKEY_CURRENT_USER, win::wide(key).c_str(), 0, KEY_SET_VALUE, &k.h);
  if (st == ERROR_FILE_NOT_FOUND) return {};  // no key, so no value either
  if (st == ERROR_SUCCESS) st = ::RegDeleteValueW(k.h, win::wide(name).c_str());
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return {};
  return unexpected(key_text(key) + "：" + win::error_text(static_cast<DWORD>(st)));
}

}  // namespace qv::os
