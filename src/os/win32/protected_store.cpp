// DPAPI for the current user: the protected form is the system's own blob, which only this user's
// logon can open again.
#include "os/protected_store.h"

#include "os/win32/win.h"

#include <dpapi.h>

namespace qv::os {
namespace {

// Every DPAPI blob begins with its format version, 1, as four bytes, then the provider's GUID
// (df9d8cd0-1501-11d1-8c7a-00c04fc297eb on Windows; Wine has its own). No text file starts so.
constexpr std::string_view kBlobStart("\x01\x00\x00\x00", 4);

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

expected<std::string, std::string> protect_data(std::string_view plain) {
  DATA_BLOB in = blob_of(plain), out{};
  if (!::CryptProtectData(&in, L"Quillvane", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return unexpected("encryption failed: " + win::last_error_text());
  return take(out);
}

expected<std::string, std::string> unprotect_data(std::string_view bytes) {
  if (!looks_protected(bytes)) return unexpected(std::string("not in the protected form"));
  DATA_BLOB in = blob_of(bytes), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return unexpected("cannot be opened for this user: " + win::last_error_text());
  return take(out);
}

bool looks_protected(std::string_view bytes) { return bytes.starts_with(kBlobStart); }

}  // namespace qv::os
