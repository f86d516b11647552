/*
 * Checks the two set-up choices that depend on stored text: whether a saved window geometry is
 * used, and which interface mode the settings give. Both functions are fed values directly, so no
 * program or window is started. The tables pair each input with its expected result, and the last
 * checks tie a mode to its page.
 */
#include <gtest/gtest.h>

#include "main/setup.h"

namespace qv::app {
namespace {

// The first two rows sit inside the limits or on them (w 400, h 300, x -3000, y 9000); the rows
// with 399, 299, -3001 and 9001 miss by one. A number written 100.0 is refused too, as it is not
// an integer.
TEST(SetupGeometry, SavedGeometryOnlyWhenEveryMemberIsInRange) {
  struct Case {
    const char* text;
    bool used;
  } cases[] = {
      {R"({"h":800,"w":1200,"x":100,"y":50})", true},
      {R"({"h":300,"w":400,"x":-3000,"y":9000})", true},
      {R"({"h":800,"w":1200,"x":-3001,"y":0})", false},
      {R"({"h":800,"w":1200,"x":0,"y":9001})", false},
      {R"({"h":800,"w":399,"x":0,"y":0})", false},
      {R"({"h":299,"w":400,"x":0,"y":0})", false},
      {R"({"h":800,"w":1200,"x":100.0,"y":0})", false},
      {R"({"h":800.5,"w":1200,"x":100,"y":0})", false},
      {R"({"h":800,"w":1200,"x":"100","y":0})", false},
      {R"({"h":800,"w":1200,"x":100})", false},
      {R"({"h":800,"w":-1200,"x":100,"y":0})", false},
      {R"({"h":800,"w":99999999999999999999,"x":100,"y":0})", false},
      {R"([100,0,1200,800])", false},
      {"{not json", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_window_geometry(c.text).has_value(), c.used) << c.text;
  auto g = parse_window_geometry(R"({"h":800,"w":1200,"x":-20,"y":50,"extra":true})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, -20);
  EXPECT_EQ(g->y, 50);
  EXPECT_EQ(g->w, 1200u);
  EXPECT_EQ(g->h, 800u);
}

// The logged word and the mode can differ: "SIMPLE" is logged as written yet gives the full mode,
// while the number 1 is logged as "full".
TEST(SetupMode, SimpleOnlyForTheExactWord) {
  struct Case {
    json settings;
    UiMode mode;
    const char* logged;
  } cases[] = {
      {json{{"ui_mode", "simple"}}, UiMode::simple, "simple"},
      {json{{"ui_mode", "SIMPLE"}}, UiMode::full, "SIMPLE"},
      {json{{"ui_mode", "full"}}, UiMode::full, "full"},
      {json{{"ui_mode", 1}}, UiMode::full, "full"},
      {json::object(), UiMode::full, "full"},
      {json(), UiMode::full, "full"},
  };
  for (auto& c : cases) {
    ModeChoice m = choose_ui_mode(c.settings);
    EXPECT_EQ(m.mode, c.mode) << c.settings.dump();
    EXPECT_EQ(m.logged, c.logged) << c.settings.dump();
  }
  EXPECT_STREQ(mode_layout(UiMode::full).page, "index.html");
  EXPECT_STREQ(mode_layout(UiMode::simple).page, "simple/index.html");
}

}  // namespace
}  // namespace qv::app
