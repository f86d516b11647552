/*
 * Locates the data directory and the installation base, turns the system clock into Unix
 * milliseconds, and reads and writes whole files. The settings and window paths are built on
 * data_dir, so merely asking for one creates the folders. The JSON writers go through
 * write_file_atomic, which fills a sibling file and renames it over the target.
 */
#include "shell/files.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "os/clock.h"
#include "os/file.h"
#include "os/paths.h"

namespace qv::shell {
namespace fs = std::filesystem;

namespace {
constexpr uint64_t kUnixEpochIntervals = 116'444'736'000'000'000ull;
}

fs::path data_dir() {
  fs::path d;
  // The first match wins: this variable, a portable folder beside the installation, the user's
  // application data, then the temp folder. A blank value counts as unset.
  if (auto v = os::env_text("QVANE_DATA_DIR"); v && !trim(*v).empty()) {
    d = os::u8path(trim(*v));
  } else {
    std::error_code ec;
    fs::path portable = install_base_dir() / os::u8path("数据");
    if (fs::is_directory(portable, ec)) {
      d = portable;
    } else if (auto app = os::appdata_dir()) {
      d = *app / "Quillvane";
    } else {
      d = os::temp_dir() / "Quillvane";
    }
  }
  // Private: the subscriptions hold proxy passwords.
  (void)os::create_private_dirs(d);
  (void)os::create_private_dirs(d / "subs");
  return d;
}

fs::path install_base_dir() { return install_base_for(os::executable_path()); }

fs::path install_base_for(const fs::path& exe) {
  if (exe.empty() || !exe.has_parent_path()) return {};
  fs::path e = exe.parent_path();
  std::string n = os::path_text(e.filename());
  if (!valid_utf8(n)) n.clear();
  // One numeric part is enough: "1.4.2" and "v1.4.2" both count as version folders, "tools" does
  // not.
  if (iequals_ascii(n, "app") || !parse_dotted_numbers(n).empty())
    return e.has_parent_path() && e.parent_path() != e ? e.parent_path() : e;
  return e;
}

fs::path settings_path() { return data_dir() / "settings.json"; }
fs::path window_json_path() { return data_dir() / "window.json"; }

uint64_t system_time_intervals() { return os::system_time_intervals(); }

uint64_t millis_from_intervals(uint64_t value) {
  if (value <= kUnixEpochIntervals) return 0;
  uint64_t d = value - kUnixEpochIntervals;
  // Whole seconds and the rest are converted apart: 15,000,000 intervals after 1970 give 1 × 1000
  // + 5,000,000 / 10,000 = 1500 ms.
  return (d / 10'000'000) * 1000 + (d % 10'000'000) / 10'000;
}

uint64_t now_millis() { return millis_from_intervals(system_time_intervals()); }

std::vector<uint64_t> parse_dotted_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  if (text.empty()) return out;
  // Parts that are not numbers are dropped, so positions can shift: "1.x.3" gives {1, 3}.
  for (auto& part : split(text, '.'))
    if (auto n = parse_u64(trim(part))) out.push_back(*n);
  return out;
}

fs::path tmp_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // Files that differ only in extension share this sibling, so they must not be written at the
  // same time.
  fs::path tmp = tmp_sibling(path);
  if (auto w = os::write_file(tmp, bytes); !w) return w;
  std::error_code ec;
  // The target is untouched until here; a failed write above leaves its old content in place.
  fs::rename(tmp, path, ec);
  if (ec) return unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

expected<void, std::string> write_json_file(const fs::path& path, const json& value) {
  return write_file_atomic(path, json_pretty(value));
}
void save_json_file(const fs::path& path, const json& value) { (void)write_json_file(path, value); }
void save_json_file(const fs::path& path, const ordered_json& value) {
  (void)write_file_atomic(path, json_pretty(value));
}

expected<std::string, std::string> read_file_text(const fs::path& path) { return os::read_file(path); }

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on in, so it yields an empty string rather than
  // none.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace qv::shell
