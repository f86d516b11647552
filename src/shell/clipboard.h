#pragma once
// The clipboard commands: Unicode text to and from the system clipboard.
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::shell {

// Tries to open the clipboard six times, 5 ms apart. "" when it stays held, holds no text, or its
// block is not valid UTF-16; else the text up to the first NUL. Never fails.
std::string clipboard_read();
// Puts text on the clipboard; a NUL in it ends the text as other programs read it.
expected<void, std::string> clipboard_write(std::string_view text);
// One try at opening; the block up to its first NUL (bounded by the block's size), invalid
// UTF-16 written as U+FFFD. "" when that cannot be had. Never fails.
std::string clip_get_text();

}  // namespace qv::shell
