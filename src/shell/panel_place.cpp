/*
 * Computes the panel's position and decides when it hides, without touching a window.
 * place_panel_among gets the anchor, finds the monitor area for it and then fits the panel into
 * that area. Inputs from the desktop are physical pixels and are divided by the scale, so
 * placements come out logical. AutoHideWatch is the one part that keeps state between calls.
 */
#include "shell/panel_place.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qv::shell {

PanelPlacement place_panel(const host::TrayRect& r, double s, std::optional<host::Point> cursor,
                           std::optional<host::Rect> area) {
  PanelPlacement p;
  // A rectangle with one part logical and the other physical is not used; p.icon keeps its
  // default.
  if (r.position_logical && r.size_logical) p.icon = {r.x, r.y, r.width, r.height};
  else if (!r.position_logical && !r.size_logical) p.icon = {r.x / s, r.y / s, r.width / s, r.height / s};
  p.anchor = {p.icon.x + p.icon.width / 2, p.icon.y + p.icon.height / 2};
  if (cursor) p.anchor = {cursor->x / s, cursor->y / s};

  // At scale 1 with the cursor at (1800, 1060) and an area of 1920 × 1040 from (0, 0), x flips
  // from 1800 to 1544 because the right limit is 1658. y starts at 658 and is held at 634.
  p.x = p.anchor.x;
  p.y = p.anchor.y - kPanelHeight - kPanelGap;
  if (area) {
    double left = area->x / s, top = area->y / s, width = area->width / s, height = area->height / s;
    double right_limit = left + width - kPanelWidth - kPanelMargin, left_limit = left + kPanelMargin;
    if (right_limit < p.anchor.x) p.x = p.anchor.x - kPanelWidth;
    // min(max()), never std::clamp: on a monitor smaller than the panel lo > hi, and hi wins.
    p.x = std::min(std::max(p.x, left_limit), right_limit);
    double bottom_limit = top + height - kPanelHeight - kPanelMargin, top_limit = top + kPanelMargin;
    // With the cursor at y 20 the place above would be -382, so the panel opens at 22 instead.
    if (p.y < top_limit) p.y = p.anchor.y + kPanelGap;
    p.y = std::min(std::max(p.y, top_limit), bottom_limit);
  }
  // Catches NaN and infinity, such as from a zero scale, and far-off values; the caller then
  // leaves the panel hidden.
  auto sane = [](double v) { return std::isfinite(v) && std::fabs(v) <= 100000; };
  p.show = sane(p.x) && sane(p.y);
  return p;
}

namespace {

bool contains(const host::Monitor& m, host::Point p) {
  // Right and bottom edges are excluded, so a point on the border of two adjoining monitors
  // belongs to one: x 1920 is on the monitor that starts there.
  return p.x >= m.x && p.x < m.x + m.width && p.y >= m.y && p.y < m.y + m.height;
}

host::Rect area_of(const host::Monitor& m) { return m.work.value_or(host::Rect{m.x, m.y, m.width, m.height}); }

}  // namespace

std::optional<host::Rect> panel_area(const std::vector<host::Monitor>& monitors, host::Point anchor,
                                     std::optional<host::Rect> panel) {
  for (auto& m : monitors)
    if (contains(m, anchor)) return area_of(m);
  if (panel) {
    host::Point centre{panel->x + panel->width / 2, panel->y + panel->height / 2};
    for (auto& m : monitors)
      if (contains(m, centre)) return area_of(m);
  }
  return std::nullopt;
}

PanelPlacement place_panel_among(const host::TrayRect& icon, double s, std::optional<host::Point> cursor,
                                 const std::vector<host::Monitor>& monitors, std::optional<host::Rect> panel) {
  // The anchor does not depend on the area, so a first pass without one yields it; it is scaled
  // back to physical pixels to look up the monitor.
  host::Point anchor = place_panel(icon, s, cursor, std::nullopt).anchor;
  return place_panel(icon, s, cursor, panel_area(monitors, {anchor.x * s, anchor.y * s}, panel));
}

std::string panel_log_line(const PanelPlacement& p, double s, double bx, double by) {
  return fmt::format("[panel] 鼠标=({:.0f},{:.0f}) 图标rect=({:.0f},{:.0f},{:.0f}x{:.0f}) scale={:.2f} 计算=({:.0f},{:.0f}) 边框=({:.1f},{:.1f})",
                     p.anchor.x, p.anchor.y, p.icon.x, p.icon.y, p.icon.width, p.icon.height, s, p.x, p.y, bx, by);
}

std::optional<host::TrayRect> panel_show_rect(std::optional<host::Point> cursor, std::optional<host::Monitor> primary) {
  if (cursor && (cursor->x != 0 || cursor->y != 0)) return host::TrayRect{cursor->x - 12, cursor->y - 12, 24, 24};
  if (!primary) return std::nullopt;
  double f = primary->scale;
  // A 1920 × 1080 monitor at factor 1.5 gives (1665, 1029) and a 36 pixel square.
  return host::TrayRect{primary->width - 170 * f, primary->height - 34 * f, 24 * f, 24 * f};
}

bool panel_blur_hides(uint64_t now_ms, uint64_t shown_at_ms) {
  // A clock that went backwards counts as no time passed, so the panel stays. Exactly 800 keeps it
  // too; 801 hides it.
  uint64_t since = now_ms > shown_at_ms ? now_ms - shown_at_ms : 0;
  return since > 800;
}

bool AutoHideWatch::step(const AutoHideSample& s) {
  if (!s.prepared || !s.visible) {
    // Hiding disarms the watch, so a button still held from the click that opened the panel cannot
    // close it; it must first be seen up.
    armed_ = false;
    return false;
  }
  if (!s.button_down) {
    armed_ = true;
    return false;
  }
  if (!armed_) return false;
  bool inside = s.panel.left <= s.cursor_x && s.cursor_x < s.panel.right && s.panel.top <= s.cursor_y &&
                s.cursor_y < s.panel.bottom;
  // A press inside leaves the watch armed, so dragging out with the button held hides the panel at
  // a later sample.
  if (inside) return false;
  // Disarming makes one held press report once.
  armed_ = false;
  return true;
}

}  // namespace qv::shell
