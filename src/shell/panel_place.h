#pragma once
// Where the tray panel opens and when it goes away, as pure steps the panel code feeds: the
// placement beside the cursor, the monitor area it is fitted to, panel_show's icon rectangle, the
// focus-loss rule and the outside-click watch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop.h"
#include "host/tray.h"
#include "host/window.h"
#include "shell/frame.h"

namespace qv::shell {

// Logical pixels.
inline constexpr double kPanelWidth = 256, kPanelHeight = 400;
inline constexpr double kPanelMargin = 6;  // from the monitor's edges
inline constexpr double kPanelGap = 2;     // between the cursor and the panel

struct PanelPlacement {
  host::Rect icon;        // the icon rectangle, logical
  host::Point anchor;     // logical
  double x = 0, y = 0;    // the panel's top-left, logical
  bool show = false;      // x and y finite and within ±100,000
};

// icon: the rectangle as the tray reported it; scale: the panel's; cursor: physical, when it could
// be read; area: the monitor area to fit into (physical), when known. The panel opens above the
// anchor, to its left when the right edge leaves no room and below it when the top leaves none;
// then it is held inside the area's margins, where the right and bottom limits win over the left
// and top ones on a monitor smaller than the panel.
PanelPlacement place_panel(const host::TrayRect& icon, double scale, std::optional<host::Point> cursor,
                           std::optional<host::Rect> area);

// The area the panel is fitted to: of the monitor under the anchor (physical), else of the monitor
// under the panel's own last place (physical, its centre); its work area where the desktop reports
// one. None when neither monitor is known.
std::optional<host::Rect> panel_area(const std::vector<host::Monitor>& monitors, host::Point anchor,
                                     std::optional<host::Rect> panel);

// The whole placement as the panel does it: the anchor, the area for it among the monitors (the
// panel's own rectangle, physical, as the fallback), then place_panel.
PanelPlacement place_panel_among(const host::TrayRect& icon, double scale, std::optional<host::Point> cursor,
                                 const std::vector<host::Monitor>& monitors, std::optional<host::Rect> panel);

// The "[panel] 鼠标=..." line with the border compensation bx, by.
std::string panel_log_line(const PanelPlacement& p, double scale, double bx, double by);

// panel_show's icon rectangle, physical: 24 × 24 centred on the cursor; when the cursor reads as
// (0, 0) or not at all, the notification area's usual place on the primary monitor (factor f):
// (width − 170f, height − 34f), 24f square. None without a primary monitor.
std::optional<host::TrayRect> panel_show_rect(std::optional<host::Point> cursor, std::optional<host::Monitor> primary);

// A focus loss hides the panel only once more than 800 ms have passed since it was shown: the tray
// click that opened it may take the focus right away.
bool panel_blur_hides(uint64_t now_ms, uint64_t shown_at_ms);

// The outside-click watch, fed one sample every 70 ms.
struct AutoHideSample {
  bool prepared = false;  // the panel's handle is known
  bool visible = false;
  bool button_down = false;  // the left button, system-wide
  int64_t cursor_x = 0, cursor_y = 0;
  PixelRect panel;  // screen pixels
};
class AutoHideWatch {
 public:
  // True when the panel is to be hidden now: the left button went down outside it after having
  // been up at least once while the panel was visible.
  bool step(const AutoHideSample& s);
  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
};

}  // namespace qv::shell
