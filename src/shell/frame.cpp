/*
 * Does the arithmetic for a window's frame without calling the window system or keeping state. It
 * classifies a cursor position, converts logical sizes to pixels, computes each step of an edge
 * drag from the rectangle at its start, and writes the geometry text. Out-of-range numbers are
 * limited before they are cast.
 */
#include "shell/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::shell {

std::optional<HitZone> frame_hit_test(const PixelRect& r, int64_t x, int64_t y) {
  bool left = x < r.left + kResizeBand;
  bool right = x >= r.right - kResizeBand;
  // Top and bottom go first so that corners win over sides. For a rectangle from 0,0 to 100,100,
  // (3,3) is top_left, (3,50) is left and (92,50) is right.
  if (y < r.top + kResizeBand) return left ? HitZone::top_left : right ? HitZone::top_right : HitZone::top;
  if (y >= r.bottom - kResizeBand)
    return left ? HitZone::bottom_left : right ? HitZone::bottom_right : HitZone::bottom;
  if (left) return HitZone::left;
  if (right) return HitZone::right;
  return std::nullopt;
}

int32_t whole_pixels(double logical, double scale) {
  double v = logical * scale;
  // Zero times infinity gets here as NaN, which would pass through min and max unchanged.
  if (std::isnan(v)) return 0;
  // Limited before the conversion: a value outside the range must not reach the cast.
  v = std::min(std::max(v, -2147483648.0), 2147483647.0);
  return static_cast<int32_t>(std::trunc(v));
}

expected<ResizeDir, std::string> parse_resize_dir(std::string_view dir) {
  ResizeDir d;
  // Parts combine, so "NorthWest" sets both north and west.
  d.west = dir.find("West") != std::string_view::npos;
  d.east = dir.find("East") != std::string_view::npos;
  d.north = dir.find("North") != std::string_view::npos;
  d.south = dir.find("South") != std::string_view::npos;
  if (!d.west && !d.east && !d.north && !d.south) return unexpected(fmt::format("未知缩放方向：{}", dir));
  return d;
}

Placement resize_step(const ResizeDir& d, const PixelRect& s, int64_t dx, int64_t dy) {
  int64_t width = s.right - s.left + (d.east ? dx : d.west ? -dx : 0);
  int64_t height = s.bottom - s.top + (d.south ? dy : d.north ? -dy : 0);
  // A west drag moves x and shrinks the width together, keeping the right edge. With left 100 and
  // right 1100, dx 50 gives x 150 and width 950; dx 200 would give 800, so x stops at 1100 - 900 =
  // 200.
  int64_t x = width < kResizeMinWidth ? (d.west ? s.right - kResizeMinWidth : s.left) : (d.west ? s.left + dx : s.left);
  int64_t y = height < kResizeMinHeight ? (d.north ? s.bottom - kResizeMinHeight : s.top) : (d.north ? s.top + dy : s.top);
  return {x, y, std::max(width, kResizeMinWidth), std::max(height, kResizeMinHeight)};
}

namespace {

template <class T>
std::optional<T> whole(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);
  // A double holds 32-bit limits exactly; a 64-bit T would not fit this clamp. A negative value
  // becomes 0 for an unsigned T.
  double lo = static_cast<double>(std::numeric_limits<T>::min()), hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::min(std::max(r, lo), hi));
}

}  // namespace

std::optional<std::string> window_geometry_text(double x, double y, double w, double h) {
  auto ix = whole<int32_t>(x), iy = whole<int32_t>(y);
  auto uw = whole<uint32_t>(w), uh = whole<uint32_t>(h);
  // The minimum is checked after rounding, so a width of 399.5 passes as 400.
  if (!ix || !iy || !uw || !uh || *uw < 400 || *uh < 300) return std::nullopt;
  return fmt::format(R"({{"h":{},"w":{},"x":{},"y":{}}})", *uh, *uw, *ix, *iy);
}

}  // namespace qv::shell
