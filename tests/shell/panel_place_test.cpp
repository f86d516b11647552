/*
 * Checks the geometry and timing rules that place, show and hide the panel, with monitors, cursor,
 * clock and button state passed in as plain values. Placement takes an anchor in logical pixels
 * from the cursor, else from the centre of the icon, finds the area of the monitor under it and
 * fits the panel beside the anchor inside that area. The later tests cover the rectangle used when
 * no tray event supplies one, the delay before a focus loss hides the panel, and the watch for
 * clicks outside, which carries state from one sample to the next.
 */
#include "shell/panel_place.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::shell {
namespace {

using host::Monitor;
using host::Point;
using host::Rect;
using host::TrayRect;

// Sizes are physical pixels, and the last field is true just for a monitor at the origin, where
// Windows puts the primary one.
Monitor screen(double x, double y, double w, double h, std::optional<Rect> work = std::nullopt, double s = 1.0) {
  return Monitor{x, y, w, h, s, work, x == 0 && y == 0};
}

const Monitor kFullHd = screen(0, 0, 1920, 1080);

TEST(PanelPlacement, BesideTheCursorWithinTheMonitorArea) {
  const TrayRect icon{1840, 1050, 24, 24};  // physical, as the notification area reports it
  // The panel is 256 by 400. It starts at the cursor's x, or ends there when it does not fit to
  // the right: 1850 - 256 = 1594. It sits 2 above the cursor, or 2 below when there is no room:
  // 1060 - 400 - 2 = 658, but 100 + 2 = 102. Then it is kept 6 inside the work area: a task bar
  // that leaves 1040 gives y = 1040 - 400 - 6 = 634. On the 200 by 300 monitor the limits cross,
  // and 200 - 256 - 6 = -62 wins over 6.
  struct Case {
    const char* what;
    Point cursor;
    std::vector<Monitor> monitors;
    double x, y;
  } cases[] = {
      {"bottom-right corner: opens left, above", {1850, 1060}, {kFullHd}, 1594, 658},
      {"near the top: opens below", {960, 100}, {kFullHd}, 960, 102},
      {"left edge", {3, 1060}, {kFullHd}, 6, 658},
      {"top-left corner", {1, 1}, {kFullHd}, 6, 6},
      {"top-right corner", {1919, 5}, {kFullHd}, 1658, 7},
      {"task bar at the bottom", {1850, 1060}, {screen(0, 0, 1920, 1080, Rect{0, 0, 1920, 1040})}, 1594, 634},
      {"task bar at the top", {1850, 20}, {screen(0, 0, 1920, 1080, Rect{0, 40, 1920, 1040})}, 1594, 46},
      {"task bar on the left", {30, 1060}, {screen(0, 0, 1920, 1080, Rect{60, 0, 1860, 1080})}, 66, 658},
      {"task bar on the right", {1890, 1060}, {screen(0, 0, 1920, 1080, Rect{0, 0, 1860, 1080})}, 1598, 658},
      {"second monitor on the right, its own task bar",
       {3150, 1000},
       {kFullHd, screen(1920, 0, 1280, 1024, Rect{1920, 0, 1280, 984})},
       2894,
       578},
      {"second monitor on the left, negative coordinates",
       {-100, 1000},
       {kFullHd, screen(-1280, 0, 1280, 1024)},
       -356,
       598},
      {"monitor smaller than the panel: right and bottom limits win", {100, 150}, {screen(0, 0, 200, 300)}, -62, -106},
  };
  for (auto& c : cases) {
    // The panel was last on the primary monitor: only the monitor under the cursor counts.
    PanelPlacement p = place_panel_among(icon, 1.0, c.cursor, c.monitors, Rect{1594, 658, 256, 400});
    EXPECT_TRUE(p.show) << c.what;
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.what;
  }
}

TEST(PanelPlacement, AnchorFromTheCursorElseTheIconAtTheScale) {
  const std::vector<Monitor> hidpi{screen(0, 0, 2880, 1620, std::nullopt, 1.5)};
  // The cursor in physical pixels at 150 %: the same place as the 100 % corner case.
  PanelPlacement p = place_panel_among({2760, 1584, 36, 36}, 1.5, Point{2775, 1590}, hidpi, std::nullopt);
  // 2775 / 1.5 = 1850 and 1590 / 1.5 = 1060. The monitor is divided by its scale as well, 2880 /
  // 1.5 = 1920; in an undivided area the panel would fit to the right and x would be 1850.
  EXPECT_DOUBLE_EQ(p.anchor.x, 1850);
  EXPECT_DOUBLE_EQ(p.anchor.y, 1060);
  EXPECT_DOUBLE_EQ(p.x, 1594);
  EXPECT_DOUBLE_EQ(p.y, 658);
  // Without the cursor: the centre of the icon, a physical rectangle divided by the scale.
  p = place_panel_among({2760, 1584, 36, 36}, 1.5, std::nullopt, hidpi, std::nullopt);
  // 2760 / 1.5 = 1840 and 36 / 1.5 = 24, so the centre is 1840 + 12 = 1852 across and 1056 + 12 =
  // 1068 down.
  EXPECT_DOUBLE_EQ(p.icon.x, 1840);
  EXPECT_DOUBLE_EQ(p.icon.width, 24);
  EXPECT_DOUBLE_EQ(p.anchor.x, 1852);
  EXPECT_DOUBLE_EQ(p.anchor.y, 1068);
  // A logical rectangle is taken as it is; mixed kinds give the empty rectangle at (0, 0).
  p = place_panel_among({1840, 1050, 24, 24, true, true}, 1.5, std::nullopt, hidpi, std::nullopt);
  EXPECT_DOUBLE_EQ(p.anchor.x, 1852);
  p = place_panel_among({1840, 1050, 24, 24, true, false}, 1.5, std::nullopt, hidpi, std::nullopt);
  // The anchor falls to the origin, and the 6 pixel margin then moves the panel to (6, 6).
  EXPECT_DOUBLE_EQ(p.icon.width, 0);
  EXPECT_DOUBLE_EQ(p.anchor.x, 0);
  EXPECT_DOUBLE_EQ(p.x, 6);
  EXPECT_DOUBLE_EQ(p.y, 6);
}

TEST(PanelPlacement, MonitorUnderTheAnchorElseThePanelsOwn) {
  const std::vector<Monitor> two{kFullHd, screen(1920, 0, 1280, 1024, Rect{1920, 0, 1280, 984})};
  auto area = panel_area(two, {2000, 500}, Rect{100, 100, 256, 400});
  ASSERT_TRUE(area);
  // 984 is the height of the second monitor's work area; its full height is 1024.
  EXPECT_DOUBLE_EQ(area->height, 984);
  // The anchor lies on no monitor: the one the panel was on.
  area = panel_area(two, {5000, 500}, Rect{2000, 100, 256, 400});
  ASSERT_TRUE(area);
  EXPECT_DOUBLE_EQ(area->x, 1920);
  // With the anchor off all monitors and no earlier panel rectangle there is nothing to choose by,
  // so the result is empty and not the first monitor.
  EXPECT_FALSE(panel_area(two, {5000, 500}, std::nullopt));
  EXPECT_FALSE(panel_area({}, {0, 0}, Rect{0, 0, 256, 400}));
  // No monitor at all: the place beside the anchor as it is.
  PanelPlacement p = place_panel_among({5000, 500, 24, 24}, 1.0, std::nullopt, two, std::nullopt);
  EXPECT_TRUE(p.show);
  // The icon's centre is (5012, 512). The panel starts at that x and its y is 512 - 402 = 110,
  // with no margin applied.
  EXPECT_DOUBLE_EQ(p.x, 5012);
  EXPECT_DOUBLE_EQ(p.y, 110);
}

// A position that is not finite or far out of range must come back with show false, since a window
// moved there could not be reached. The last two calls pass no monitors, so no fitting step pulls
// the anchor at 200012, or the result of dividing by a scale of zero, back into range.
TEST(PanelPlacement, NothingShownForPlacesThatAreNoPlaces) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(place_panel_among({0, 0, 24, 24}, 1.0, Point{nan, 10}, {kFullHd}, std::nullopt).show);
  EXPECT_FALSE(place_panel_among({200000, 0, 24, 24}, 1.0, std::nullopt, {}, std::nullopt).show);
  EXPECT_FALSE(place_panel_among({0, 0, 24, 24}, 0.0, std::nullopt, {}, std::nullopt).show);
}

TEST(PanelPlacement, LogLine) {
  PanelPlacement p = place_panel_among({1840, 1050, 24, 24}, 1.0, Point{1850, 1060}, {kFullHd}, std::nullopt);
  // Positions are written without decimals, the scale with two and the border sizes with one.
  EXPECT_EQ(panel_log_line(p, 1.0, 0, 0.3),
            "[panel] 鼠标=(1850,1060) 图标rect=(1840,1050,24x24) scale=1.00 计算=(1594,658) 边框=(0.0,0.3)");
}

TEST(PanelShow, RectangleAroundTheCursorElseTheNotificationArea) {
  // A 24 by 24 square centred on the cursor, 500 - 12 = 488. Both logical flags stay false, so
  // place_panel_among will divide it by the scale.
  auto r = panel_show_rect(Point{500, 400}, kFullHd);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::tie(r->x, r->y, r->width, r->height), std::make_tuple(488.0, 388.0, 24.0, 24.0));
  EXPECT_FALSE(r->position_logical || r->size_logical);
  // A cursor read as (0, 0) is treated like a failed read. The rectangle then comes from the
  // monitor: at 125 % it is 24 * 1.25 = 30 wide and starts 212.5 from the right edge and 42.5 from
  // the bottom.
  for (std::optional<Point> failed : {std::optional<Point>(Point{0, 0}), std::optional<Point>()}) {
    r = panel_show_rect(failed, screen(0, 0, 1920, 1080, std::nullopt, 1.25));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::tie(r->x, r->y, r->width, r->height), std::make_tuple(1707.5, 1037.5, 30.0, 30.0));
  }
  EXPECT_FALSE(panel_show_rect(Point{0, 0}, std::nullopt));
}

// The first argument is the current time and the second the time the panel was shown. The limit is
// strict: 800 ms keeps the panel, 801 ms hides it.
TEST(PanelFocus, LossHidesOnlyAfter800Ms) {
  EXPECT_FALSE(panel_blur_hides(1500, 1000));
  EXPECT_FALSE(panel_blur_hides(1800, 1000));
  EXPECT_TRUE(panel_blur_hides(1801, 1000));
  EXPECT_TRUE(panel_blur_hides(1900, 1000));
  EXPECT_FALSE(panel_blur_hides(500, 1000));  // a clock set back counts as no time
}

TEST(PanelAutoHide, ClickOutsideHidesOnceTheButtonWasUp) {
  // The right edge does not belong to the panel, so a press at x = 1850 is already outside; (1593,
  // 657) is one pixel before its top-left corner.
  const PixelRect panel{1594, 658, 1850, 1058};
  // The watch arms when it sees the button up while the panel is prepared and visible. Armed, a
  // button held down outside hides the panel and disarms it, so a long press hides once; a press
  // inside leaves it armed. Hiding the panel disarms too, so the click that opens it again cannot
  // close it at once.
  struct Step {
    const char* what;
    bool prepared, visible, down;
    int64_t x, y;
    bool hide, armed;
  } steps[] = {
      {"not prepared", false, true, false, 0, 0, false, false},
      {"button already down when it appears", true, true, true, 0, 0, false, false},
      {"released", true, true, false, 0, 0, false, true},
      {"pressed inside", true, true, true, 1600, 700, false, true},
      {"dragged out", true, true, true, 1850, 700, true, false},
      {"still held outside", true, true, true, 10, 10, false, false},
      {"released again", true, true, false, 0, 0, false, true},
      {"hidden meanwhile", true, false, false, 0, 0, false, false},
      {"shown with the button down", true, true, true, 10, 10, false, false},
      {"released", true, true, false, 0, 0, false, true},
      {"click outside, top-left of the panel", true, true, true, 1593, 657, true, false},
  };
  // One watch runs through all steps, so each row depends on the rows before it and their order
  // matters.
  AutoHideWatch watch;
  for (auto& s : steps) {
    AutoHideSample sample{s.prepared, s.visible, s.down, s.x, s.y, panel};
    EXPECT_EQ(watch.step(sample), s.hide) << s.what;
    EXPECT_EQ(watch.armed(), s.armed) << s.what;
  }
}

}  // namespace
}  // namespace qv::shell
