#pragma once
// The set-up sequence the window shell runs once on the UI thread before any page loads: heal what
// an earlier run left, choose the run log, open the main window for the interface mode, the tray
// icon, the mixed-port test, then the core's configuration and start.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "core/ports.h"
#include "host/tray.h"
#include "host/window.h"
#include "shell/main_window.h"
#include "shell/panel.h"

namespace qv::app {

// Set when the set-up found 127.0.0.1:17890 taken; the port commands read and clear it.
using core::MIXED_PORT_CONFLICT;
inline constexpr uint16_t kMixedPort = 17890;

enum class UiMode { full, simple };

struct ModeLayout {
  const char* page;
  double width, height;          // initial inner size, logical pixels
  double min_width, min_height;  // minimum inner size
};
const ModeLayout& mode_layout(UiMode mode);

// The interface mode from the settings: simple only for the exact text "simple". logged is the
// text "[ui] 界面模式 = {}" shows: the setting as read, or "full" when missing or not a text.
struct ModeChoice {
  UiMode mode;
  std::string logged;
};
ModeChoice choose_ui_mode(const json& settings);

// window.json's saved inner position and size, used only when all of it is in range.
struct WindowGeometry {
  int64_t x, y;
  uint64_t w, h;
};
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);

expected<void, std::string> setup_app();

using shell::on_tray_icon_event;
using shell::on_window_event;
using shell::show_main_window;
// The frameless step 0.7 s after start: the main window gets the mode's frame size, the panel
// its shape.
void resize_for_ui_mode(UiMode mode);

}  // namespace qv::app
