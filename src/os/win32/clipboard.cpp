#include "os/clipboard.h"

#include "os/win32/win.h"

#include <cstring>
#include <thread>

namespace qv::os {
namespace {

// The clipboard's owner. Putting data on it needs a window (with none, EmptyClipboard leaves no
// owner and SetClipboardData fails): a message-only window on a thread of its own that never ends.
HWND owner_window() {
  static HWND owner = [] {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND made = nullptr;
    std::thread([&made, ready] {
      made = ::CreateWindowExW(0, L"STATIC", L"Quillvane clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
      ::SetEvent(ready);
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    }).detach();
    ::WaitForSingleObject(ready, 5000);
    ::CloseHandle(ready);
    return made;
  }();
  return owner;
}

}  // namespace

ClipboardBackend system_clipboard() {
  ClipboardBackend b;
  b.open = [] { return ::OpenClipboard(owner_window()) != FALSE; };
  b.close = [] { ::CloseClipboard(); };
  b.has_text = [] { return ::IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE; };
  b.read = []() -> std::optional<std::u16string> {
    HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
    if (!h) return std::nullopt;
    auto* p = static_cast<const char16_t*>(::GlobalLock(h));
    if (!p) return std::nullopt;
    std::u16string block(p, ::GlobalSize(h) / sizeof(char16_t));
    ::GlobalUnlock(h);
    return block;
  };
  b.write = [](const std::u16string& block) {
    HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, (block.size() + 1) * sizeof(char16_t));
    if (!h) return false;
    auto* p = static_cast<char16_t*>(::GlobalLock(h));
    if (!p) {
      ::GlobalFree(h);
      return false;
    }
    std::memcpy(p, block.data(), block.size() * sizeof(char16_t));
    p[block.size()] = u'\0';
    ::GlobalUnlock(h);
    // The clipboard owns the block once it is set; until then it is ours to free.
    if (!::EmptyClipboard() || !::SetClipboardData(CF_UNICODETEXT, h)) {
      ::GlobalFree(h);
      return false;
    }
    return true;
  };
  return b;
}

}  // namespace qv::os
