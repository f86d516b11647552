#pragma once
// The tray icon model: one icon per id with its tooltip and picture, and the click events that the
// desktop host (or a test) reports, delivered to the icon's handler on the UI thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::host {

// A picture as PNG bytes with its size in pixels.
struct Icon {
  std::string_view png;
  int width = 0;
  int height = 0;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };
enum class TrayEventKind { click, double_click, enter, move, leave };

// The icon's rectangle as the event reports it; position and size each in physical or logical pixels.
struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool position_logical = false;
  bool size_logical = false;
};

struct TrayEvent {
  std::string id;
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  TrayRect rect;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  bool menu = false;
};

using TrayHandler = std::function<void(const TrayEvent&)>;

// Fails when an icon with that id exists already.
expected<void, std::string> create_tray_icon(const TraySpec& spec, TrayHandler on_event);
std::optional<TraySpec> tray_icon(const std::string& id);
// The desktop host puts up the real icon for each one created (on the creating thread).
void set_tray_observer(std::function<void(const TraySpec&)> observer);
// The host reports an event; the handler runs on the UI thread. False for an unknown id.
bool report_tray_event(const TrayEvent& event);
void reset_tray_icons();

}  // namespace qv::host
