#pragma once
// The main window's frame arithmetic, the same on every desktop: the hit test of the program's own
// resize band, whole-pixel frame sizes, one step of the page's edge drag, and window.json's writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::shell {

// Screen pixels: left and top inside, right and bottom just outside.
struct PixelRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// The Windows hit-test codes the band answers with.
enum class HitZone : int {
  left = 10, right = 11, top = 12, top_left = 13, top_right = 14, bottom = 15, bottom_left = 16, bottom_right = 17,
};
inline constexpr int64_t kResizeBand = 8;  // physical pixels at every scale

// The band's zone under the cursor (screen pixels, read signed); none elsewhere, where the
// message passes on. Left is tested before right.
std::optional<HitZone> frame_hit_test(const PixelRect& window, int64_t x, int64_t y);

// logical × scale in whole pixels: truncated toward zero, limited to the signed 32-bit range, 0
// for a non-number.
int32_t whole_pixels(double logical, double scale);

struct ResizeDir {
  bool west = false, east = false, north = false, south = false;
};
// The page's direction ("North", "SouthEast", ...), matched by case-sensitive parts; none of
// them fails with "未知缩放方向：{}".
expected<ResizeDir, std::string> parse_resize_dir(std::string_view dir);

// The drag's limits, physical pixels, in both interface modes.
inline constexpr int64_t kResizeMinWidth = 900, kResizeMinHeight = 620;

struct Placement {
  int64_t x = 0, y = 0, width = 0, height = 0;
};
// Where one step of the edge drag puts the window: its rectangle when the drag began and the
// cursor's way since (dx, dy). Below the limits the edge opposite the dragged one stays put.
Placement resize_step(const ResizeDir& dir, const PixelRect& start, int64_t dx, int64_t dy);

// window.json for the inner position and size in physical pixels: compact {"h":..,"w":..,"x":..,
// "y":..}, x and y signed 32-bit, w and h unsigned 32-bit. None when a value is not a number or the
// size is below 400 × 300, so a small window never replaces the saved one.
std::optional<std::string> window_geometry_text(double x, double y, double w, double h);

}  // namespace qv::shell
