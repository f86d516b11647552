#pragma once
// The system clipboard's Unicode text (CF_UNICODETEXT), used as on Windows: open it (another party
// may hold it), read or replace the text block, close it. The block is UTF-16 and may hold NULs;
// what is text in it is the callers' business.
//
// Windows: the system clipboard itself.
// Linux: the desktop host puts in its toolkit's clipboard. Without one a per-user store stands in:
// "clipboard.bin" in the OS state folder holds the block as UTF-16LE bytes, and while a file
// "clipboard.held" lies beside it another party holds the clipboard.
#include <functional>
#include <optional>
#include <string>

namespace qv::os {

struct ClipboardBackend {
  std::function<bool()> open;  // one try; false while another party holds it
  std::function<void()> close;
  std::function<bool()> has_text;                        // asked without opening
  std::function<std::optional<std::u16string>()> read;   // the whole block; none without text
  std::function<bool(const std::u16string& block)> write;  // empties the clipboard, puts the block
};
// Every member must be set.
void set_clipboard_backend(ClipboardBackend backend);
// The platform's own, in use until another is set: Windows' clipboard; on Linux the per-user store.
ClipboardBackend system_clipboard();

bool clipboard_open();
void clipboard_close();
bool clipboard_has_text();
// Only between a successful open and the close.
std::optional<std::u16string> clipboard_read_block();
bool clipboard_write_block(const std::u16string& block);

}  // namespace qv::os
