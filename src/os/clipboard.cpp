// The parts of clipboard.h that are the same on every platform: which backend serves the calls.
#include "os/clipboard.h"

#include <mutex>

namespace qv::os {
namespace {

struct Current {
  std::mutex lock;
  ClipboardBackend backend = system_clipboard();
};
Current& current() {
  static Current* c = new Current;
  return *c;
}

ClipboardBackend backend() {
  std::lock_guard g(current().lock);
  return current().backend;
}

}  // namespace

void set_clipboard_backend(ClipboardBackend b) {
  std::lock_guard g(current().lock);
  current().backend = std::move(b);
}

bool clipboard_open() { return backend().open(); }
void clipboard_close() { backend().close(); }
bool clipboard_has_text() { return backend().has_text(); }
std::optional<std::u16string> clipboard_read_block() { return backend().read(); }
bool clipboard_write_block(const std::u16string& block) { return backend().write(block); }

}  // namespace qv::os
