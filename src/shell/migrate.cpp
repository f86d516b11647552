#include "shell/migrate.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"
#include "subs/sub_store.h"

namespace qv::shell {
namespace fs = std::filesystem;

namespace {

// A legacy file as UTF-8 text; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_legacy_text(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> trim_legacy_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::string default_migrated_sub_name(const std::optional<std::string>& text) {
  auto t = trim_legacy_text(text);
  return t && !t->empty() ? *t : "已迁移的订阅";
}

}  // namespace

void migrate_legacy_data() {
  // Any value skips, a blank one too (which data_dir then ignores).
  if (os::env_text("QVANE_DATA_DIR")) return;
  std::error_code ec;
  if (fs::is_directory(install_base_dir() / os::u8path("数据"), ec)) return;
  fs::path legacy = os::temp_dir() / "Quillvane";
  if (!fs::exists(legacy, ec)) return;

  fs::path d = data_dir();
  // Without APPDATA the data directory can be the legacy folder itself, whose config.yaml is then
  // the program's own output; and a folder another user made must not feed this user's settings.
  if (fs::equivalent(legacy, d, ec) || !os::dir_owned_by_current_user(legacy)) return;

  for (const char* name : {"sub_url.txt", "sub_name.txt", "landing.json", "settings.json"}) {
    if (fs::exists(legacy / name, ec) && !fs::exists(d / name, ec))
      fs::copy_file(legacy / name, d / name, ec);
  }

  if (!fs::exists(legacy / "config.yaml", ec) || fs::exists(d / "subs" / "index.json", ec)) return;
  auto config = read_legacy_text(legacy / "config.yaml");
  if (!config) return;
  if (config->find("proxies:") == std::string::npos || config->find("proxies: []") != std::string::npos)
    return;

  std::string id = "migrated-" + std::to_string(now_millis() / 1000);
  (void)subs::write_sub_yaml(id, *config, /*atomic=*/false);
  subs::Sub sub;
  sub.id = id;
  sub.name = default_migrated_sub_name(read_legacy_text(legacy / "sub_name.txt"));
  sub.url = trim_legacy_text(read_legacy_text(legacy / "sub_url.txt")).value_or("");
  sub.updated = now_millis() / 1000;
  subs::save_sub_index(d / "subs" / "index.json", subs::SubIndex{.active = id, .items = {sub}});
  append_app_log("[migrate] 已从 temp 迁移旧配置");
}

}  // namespace qv::shell
