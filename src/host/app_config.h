#pragma once
// The application configuration the window shell starts with, fixed at compile time: identity, the
// panel window (the one window the shell creates by itself), what the pages may call, the default
// window icon and the asset table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.h"
#include "host/tray.h"
#include "host/window.h"

namespace qv::host {

inline constexpr std::string_view kProductName = "QuillvaneClash";
inline constexpr std::string_view kVersion = "2.0.89";
inline constexpr std::string_view kIdentifier = "top.vatrel.quillvane";
inline constexpr std::string_view kDescription = "Quillvane · 住宅 IP 客户端";

struct Identity {
  std::string product_name;
  std::string version;
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string identifier;
  std::string description;
};

// One grant for the listed windows, for the program's own pages only (no remote origin).
struct Permissions {
  std::vector<std::string> windows;
  // Every command of the command table is callable; no per-command grant.
  bool all_commands = true;
  // The window operations a page may ask for; every other is refused.
  std::vector<std::string> window_ops;
  // The window queries of the shell's safe set.
  std::vector<std::string> window_queries;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowSpec> windows;  // created hidden by the shell at start
  Permissions permissions;
  std::optional<std::string> content_security_policy;  // none: the pages carry no policy
  std::optional<Icon> default_icon;
  AssetTable assets;
  std::string platform_shim_hash;  // "'sha256-...'" of /platform-shim.js, unused without a policy
  std::string simple_app_hash;     // of /simple/app.js
};

AppConfig build_app_context(const AssetTable& assets);

bool window_op_granted(const AppConfig& config, std::string_view op);
bool window_query_granted(const AppConfig& config, std::string_view query);

}  // namespace qv::host
