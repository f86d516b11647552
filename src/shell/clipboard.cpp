/*
 * Moves Unicode text to and from the system clipboard, which one program at a time can hold open.
 * The read and write commands retry the opening, while clip_get_text tries once. Each successful
 * opening is matched by a close before the function returns, so other programs are not locked out.
 */
#include "shell/clipboard.h"

#include <chrono>
#include <thread>

#include "common/text.h"
#include "os/clipboard.h"

namespace qv::shell {
namespace {

bool open_with_retries() {
  for (int attempt = 0; attempt < 6; ++attempt) {
    // No pause before the first try, so a clipboard that stays held costs five pauses, at least 25
    // ms.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (os::clipboard_open()) return true;
  }
  return false;
}

std::string up_to_nul(std::string s) {
  if (auto at = s.find('\0'); at != std::string::npos) s.resize(at);
  return s;
}

}  // namespace

std::string clipboard_read() {
  if (!open_with_retries()) return "";
  std::optional<std::string> text;
  if (auto block = os::clipboard_read_block()) text = utf16_to_utf8(*block);
  os::clipboard_close();
  // The cut comes after the whole block was converted, so invalid UTF-16 behind the first NUL
  // still gives "".
  return text ? up_to_nul(std::move(*text)) : "";
}

expected<void, std::string> clipboard_write(std::string_view text) {
  if (!open_with_retries())
    return unexpected(std::string(
        "写入剪贴板失败：The native clipboard is not accessible due to being held by another party."));
  std::u16string block = utf8_to_utf16(text);
  // Readers of Unicode clipboard text find its end by this NUL.
  block += u'\0';
  bool ok = os::clipboard_write_block(block);
  os::clipboard_close();
  if (!ok)
    return unexpected(std::string("写入剪贴板失败：Unknown error while interacting with the clipboard: Could not "
                                  "place the specified text to the clipboard"));
  return {};
}

std::string clip_get_text() {
  if (!os::clipboard_has_text() || !os::clipboard_open()) return "";
  std::string text;
  if (auto block = os::clipboard_read_block()) {
    // At most the block's size in 16-bit units; a block of 0 or 1 bytes gives the 2 MiB bound.
    size_t limit = block->size() * 2 <= 1 ? 1048576 : block->size();
    std::u16string_view units(*block);
    units = units.substr(0, std::min(limit, units.find(u'\0')));
    text = utf16_to_utf8_lossy(units);
  }
  os::clipboard_close();
  return text;
}

}  // namespace qv::shell
