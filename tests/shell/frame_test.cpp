/*
 * Checks the arithmetic behind a window that draws its own frame: which resize zone a point falls
 * in, the physical size at a given scale, the steps of a resize drag, and the saved geometry. All
 * of it runs on plain numbers without opening a window. Rectangles hold edges, with right and
 * bottom just outside, while placements hold a position and a size. The last test also feeds the
 * writer's text to the set-up's parser, so the two must agree on the format.
 */
#include "shell/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main/setup.h"

namespace qv::shell {
namespace {

// The band is 8 physical pixels wide whatever the scale: a window of the full interface's frame
// size at 100, 150 and 200 %, probed just inside and just outside the band on every side.
TEST(FrameHitTest, EightPixelBandAtEveryScale) {
  using enum HitZone;
  for (double scale : {1.0, 1.5, 2.0}) {
    int64_t w = whole_pixels(1080, scale), h = whole_pixels(780, scale);
    // The right edge is computed as left + w, so the width is exact for an odd w too. At 150 %
    // this gives -810 to 810.
    PixelRect r{-w / 2, 100, -w / 2 + w, 100 + h};  // a left edge at negative screen coordinates
    int64_t L = r.left, T = r.top, R = r.right, B = r.bottom, mx = (L + R) / 2, my = (T + B) / 2;
    struct Case {
      int64_t x, y;
      std::optional<HitZone> zone;
    } cases[] = {
        {L, T, top_left},           {L + 7, T + 7, top_left},      {L + 8, T, top},
        {R - 1, T, top_right},      {R - 8, T + 7, top_right},     {R - 9, T, top},
        {mx, T + 7, top},           {mx, T + 8, std::nullopt},     {L, my, left},
        {L + 7, my, left},          {L + 8, my, std::nullopt},     {R - 8, my, right},
        {R - 9, my, std::nullopt},  {L, B - 1, bottom_left},       {L + 8, B - 8, bottom},
        {R - 1, B - 1, bottom_right}, {mx, B - 8, bottom},         {mx, B - 9, std::nullopt},
    };
    for (auto& c : cases)
      EXPECT_EQ(frame_hit_test(r, c.x, c.y), c.zone) << "scale " << scale << " at " << c.x - L << "," << c.y - T;
  }
  // A window narrower than both bands: left wins over right.
  EXPECT_EQ(frame_hit_test({0, 0, 10, 100}, 5, 50), HitZone::left);
}

TEST(FrameSize, DeferredStepGivesTheModesSizeInWholePhysicalPixels) {
  struct Case {
    app::UiMode mode;
    double scale;
    int32_t w, h;
  } cases[] = {
      {app::UiMode::full, 1.0, 1080, 780},  {app::UiMode::full, 1.5, 1620, 1170},
      {app::UiMode::full, 2.0, 2160, 1560}, {app::UiMode::full, 1.25, 1350, 975},
      {app::UiMode::simple, 1.5, 720, 1020}, {app::UiMode::simple, 1.75, 840, 1190},
  };
  for (auto& c : cases) {
    // The unscaled size comes from the program's own layout, so a changed layout fails here too:
    // simple mode is 480 × 680, and at 1.75 that makes 840 × 1190.
    auto& m = app::mode_layout(c.mode);
    EXPECT_EQ(whole_pixels(m.width, c.scale), c.w) << c.scale;
    EXPECT_EQ(whole_pixels(m.height, c.scale), c.h) << c.scale;
  }
  // Truncated toward zero, limited to 32 bits, a non-number is 0.
  EXPECT_EQ(whole_pixels(400, 1.0049), 401);
  // Toward zero, so not -11 as rounding down would give.
  EXPECT_EQ(whole_pixels(-10.7, 1), -10);
  // The limit has to be applied before the conversion, since casting an out-of-range double to an
  // integer is undefined in C++.
  EXPECT_EQ(whole_pixels(1e12, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(whole_pixels(-1e12, 1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(whole_pixels(std::nan(""), 1), 0);
  EXPECT_EQ(whole_pixels(256, std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::max());
}

TEST(ResizeDrag, DirectionsAreCaseSensitiveParts) {
  auto nw = parse_resize_dir("NorthWest");
  ASSERT_TRUE(nw);
  EXPECT_TRUE(nw->north && nw->west && !nw->south && !nw->east);
  EXPECT_TRUE(parse_resize_dir("South")->south);
  // Lower case, all capitals, an empty string and unknown words are all refused, and the error
  // repeats the input.
  for (const char* bad : {"west", "", "NORTH", "up"}) {
    auto r = parse_resize_dir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("未知缩放方向：") + bad);
  }
}

TEST(ResizeDrag, StepsStopAtTheLimitsWithTheOppositeEdgeKept) {
  // The smallest size in the table is 900 × 620. Dragging NorthWest by 500 would leave 500 × 200,
  // so the size stops at the minimum and the position follows from the fixed edges: 1100 - 900 =
  // 200 and 750 - 620 = 130. West by 99 still fits with 901; by 101 it stops at 900.
  PixelRect start{100, 50, 1100, 750};  // 1000 × 700
  struct Case {
    const char* dir;
    int64_t dx, dy;
    Placement want;
  } cases[] = {
      {"SouthEast", -500, -500, {100, 50, 900, 620}},   // the top-left corner stays
      {"SouthEast", 40, 30, {100, 50, 1040, 730}},
      {"NorthWest", 500, 500, {200, 130, 900, 620}},    // right and bottom edges stay
      {"NorthWest", -20, -10, {80, 40, 1020, 710}},
      {"West", 99, 0, {199, 50, 901, 700}},
      {"West", 101, 0, {200, 50, 900, 700}},
      {"North", 0, 81, {100, 130, 1000, 620}},
      {"East", 0, 200, {100, 50, 1000, 700}},           // the other axis is untouched
      {"South", 300, -100, {100, 50, 1000, 620}},
  };
  for (auto& c : cases) {
    // Offsets count from the same start rectangle in every case, not from the previous result.
    Placement p = resize_step(*parse_resize_dir(c.dir), start, c.dx, c.dy);
    EXPECT_EQ(std::tie(p.x, p.y, p.width, p.height), std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.dir << " " << c.dx << "," << c.dy;
  }
}

TEST(WindowJson, WriterKeepsOnlyUsableGeometry) {
  // The smallest size kept is 400 × 300, and NaN or infinity gives no text at all. Positions may
  // be negative, as on a monitor left of the main one. Fractions are rounded to the nearest pixel
  // (10.6 to 11, 20.4 to 20), unlike whole_pixels, which truncates.
  struct Case {
    double x, y, w, h;
    std::optional<std::string> text;
  } cases[] = {
      {100, 50, 1080, 780, R"({"h":780,"w":1080,"x":100,"y":50})"},
      {-1920, -8, 400, 300, R"({"h":300,"w":400,"x":-1920,"y":-8})"},
      {10.6, 20.4, 1620, 1170, R"({"h":1170,"w":1620,"x":11,"y":20})"},
      {0, 0, 399, 300, std::nullopt},
      {0, 0, 400, 299, std::nullopt},
      {std::nan(""), 0, 1080, 780, std::nullopt},
      {0, 0, std::numeric_limits<double>::infinity(), 780, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(window_geometry_text(c.x, c.y, c.w, c.h), c.text) << c.w << "x" << c.h;
  // What the writer keeps, the set-up reads back (within its own position range).
  auto g = app::parse_window_geometry(*window_geometry_text(-20, 30, 1200, 800));
  ASSERT_TRUE(g);
  EXPECT_EQ(std::tie(g->x, g->y, g->w, g->h), std::make_tuple(int64_t{-20}, int64_t{30}, uint64_t{1200}, uint64_t{800}));
  // The writer accepts any finite position, but the reader refuses -3001, so a written geometry
  // may still be ignored at the next start.
  EXPECT_FALSE(app::parse_window_geometry(*window_geometry_text(-3001, 0, 1200, 800)));
}

}  // namespace
}  // namespace qv::shell
