/*
 * Stands in for a system clipboard with files in os_state_dir(), so programs of one user that
 * resolve the same folder share one text. system_clipboard() fills a ClipboardBackend with lambdas
 * that keep nothing between calls, each working out its path afresh. The text is stored as UTF-16
 * code units, low byte first.
 */
#include "os/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "os/paths.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

fs::path store_path() { return os_state_dir() / "clipboard.bin"; }
fs::path held_path() { return os_state_dir() / "clipboard.held"; }

}  // namespace

ClipboardBackend system_clipboard() {
  ClipboardBackend b;
  b.open = [] {
    std::error_code ec;
    return !fs::exists(held_path(), ec);
  };
  b.close = [] {};
  b.has_text = [] {
    std::error_code ec;
    return fs::exists(store_path(), ec);
  };
  b.read = []() -> std::optional<std::u16string> {
    std::ifstream in(store_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    std::u16string block;
    // An odd last byte is dropped: 5 bytes give 2 units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      block += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    return block;
  };
  b.write = [](const std::u16string& block) {
    std::string bytes;
    for (char16_t u : block) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    // Written beside the target and renamed over it, so a reader finds the old text or the new
    // one, never half of it.
    fs::path p = store_path(), tmp = p;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), p.c_str()) == 0;
  };
  return b;
}

}  // namespace qv::os
