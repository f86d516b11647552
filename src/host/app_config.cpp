/*
 * Assembles the configuration the window shell starts from and answers whether a page may use a
 * window operation or query. build_app_context fills the permission lists, and the two grant
 * checks search those same lists by exact name, so a name missing there is refused.
 */
#include "host/app_config.h"

#include <algorithm>

namespace qv::host {
namespace {

WindowSpec panel_window() {
  WindowSpec w;
  w.label = "panel";
  w.url = "index.html?panel=1";
  w.title = "Quillvane面板";
  w.width = 256;
  w.height = 400;
  w.resizable = false;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

// The program icon at the system's standard icon size, 32 pixels.
std::optional<Icon> default_icon() {
  std::string_view png = compiled_program_icon();
  // A PNG has an 8-byte signature, then the first chunk's length and type, then width at byte 16
  // and height at byte 20, so 24 bytes are needed. An empty icon ends here too.
  if (png.size() < 24 || png.substr(1, 3) != "PNG") return std::nullopt;
  auto be32 = [&](size_t at) {
    // The unsigned char step keeps bytes from 0x80 up from turning negative before the shift;
    // bytes 0, 0, 0, 32 give 32.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[at + i])); };
    return static_cast<int>(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
  };
  return Icon{png, be32(16), be32(20)};
}

}  // namespace

AppConfig build_app_context(const AssetTable& assets) {
  AppConfig c;
  // The three numbers repeat kVersion by hand, so both have to change together.
  c.identity = {std::string(kProductName), std::string(kVersion), 2, 0, 89, std::string(kIdentifier),
                std::string(kDescription)};
  c.windows = {panel_window()};
  c.permissions.windows = {"main", "panel"};
  c.permissions.window_ops = {"close", "hide", "minimize", "set_focus", "show", "start_dragging",
                              "toggle_maximize"};
  c.permissions.window_queries = {"is_visible", "is_minimized", "is_maximized", "is_focused",
                                  "inner_position", "outer_position", "inner_size", "outer_size",
                                  "scale_factor", "title"};
  c.default_icon = default_icon();
  c.assets = assets;
  c.platform_shim_hash = std::string(compiled_script_hash("/platform-shim.js"));
  c.simple_app_hash = std::string(compiled_script_hash("/simple/app.js"));
  return c;
}

bool window_op_granted(const AppConfig& config, std::string_view op) {
  auto& ops = config.permissions.window_ops;
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool window_query_granted(const AppConfig& config, std::string_view query) {
  auto& q = config.permissions.window_queries;
  return std::find(q.begin(), q.end(), query) != q.end();
}

}  // namespace qv::host
