// The parts of paths.h that are the same on every platform.
#include "os/paths.h"

namespace qv::os {
namespace fs = std::filesystem;

fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace qv::os
