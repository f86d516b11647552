// The main window and panel commands against the window model, with a scripted desktop: its
// monitors, the cursor and the left button.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/test_env.h"
#include "host/desktop.h"
#include "host/ui_loop.h"
#include "host/window.h"
#include "shell/files.h"
#include "shell/main_window.h"
#include "shell/panel.h"

namespace qv::shell {
namespace {

// The quit request is queued behind the work already posted, so the loop runs that work first and
// then returns. Tests call it wherever an effect is posted and not immediate.
void drain_ui() {
  host::post_to_ui([] { host::quit_ui_loop(0); });
  host::run_ui_loop();
}

// The cursor and the button as a script: each read of the button takes the next step.
struct FakeDesktop {
  std::mutex lock;
  host::Point cursor{1850, 1060};
  // Once the script is used up the button reads as released, so a drag loop ends even without a
  // closing false step.
  std::deque<std::pair<bool, host::Point>> drag;  // (button down, cursor) per poll

  // The hooks keep a pointer to this object, so they must be removed before it is destroyed;
  // TearDown does that.
  void install() {
    host::DesktopHooks h;
    h.monitors = [] { return std::vector<host::Monitor>{{0, 0, 1920, 1080, 1.0, host::Rect{0, 0, 1920, 1040}, true}}; };
    h.cursor = [this] {
      std::lock_guard g(lock);
      return std::optional<host::Point>(cursor);
    };
    h.left_button_down = [this] {
      std::lock_guard g(lock);
      if (drag.empty()) return false;
      auto [down, at] = drag.front();
      drag.pop_front();
      // The cursor moves under the same lock as the button read, so a cursor read after a poll
      // sees the position of that poll.
      cursor = at;
      return down;
    };
    host::set_desktop_hooks(std::move(h));
  }
};

struct WindowCommands : testing::Test {
  test::TestEnv env;
  FakeDesktop desk;

  // The window model and its handlers are global, so leftovers go first. The event handler is set
  // before the windows exist, and the final drain runs what their creation posted, so each test
  // starts with an empty queue, a visible main window and a hidden panel.
  void SetUp() override {
    host::reset_windows();
    host::set_window_observer(nullptr);
    host::set_window_event_handler(on_window_event);
    desk.install();
    host::WindowSpec main;
    main.label = "main";
    main.url = "index.html";
    main.width = 1000;
    main.height = 700;
    main.x = 100;
    main.y = 50;
    ASSERT_TRUE(host::create_window(main));
    host::WindowSpec panel;
    panel.label = "panel";
    panel.url = "index.html?panel=1";
    panel.width = 256;
    panel.height = 400;
    panel.visible = false;
    panel.always_on_top = true;
    ASSERT_TRUE(host::create_window(panel));
    drain_ui();
  }
  // Runs while desk is still alive, which the hooks need. The two PANEL_ values are process-wide
  // and would otherwise carry into the next test.
  void TearDown() override {
    host::set_desktop_hooks({});
    host::set_window_event_handler(nullptr);
    host::reset_windows();
    PANEL_SHOWN_AT_MS = 0;
    PANEL_HWND = 0;
  }
  // Dereferences the result unchecked, so the window must exist; after reset_windows it must not
  // be called.
  host::WindowState state(const char* label) { return *host::window_state(label); }
  // The defaults describe a finished single click, the form the handler acts on.
  host::TrayEvent tray(host::MouseButton b, host::ButtonState s = host::ButtonState::up,
                       host::TrayEventKind k = host::TrayEventKind::click) {
    host::TrayEvent e;
    e.id = "main";
    e.kind = k;
    e.button = b;
    e.state = s;
    e.rect = {1840, 1050, 24, 24};
    return e;
  }
};

TEST_F(WindowCommands, RightClickTogglesThePanelBesideTheCursor) {
  using enum host::MouseButton;
  // Pressing, double-clicking and the middle button are ignored. If the press counted as well as
  // the release, one click would show the panel and hide it again.
  on_tray_icon_event(tray(right, host::ButtonState::down));
  on_tray_icon_event(tray(right, host::ButtonState::up, host::TrayEventKind::double_click));
  on_tray_icon_event(tray(middle));
  EXPECT_FALSE(state("panel").visible);

  on_tray_icon_event(tray(right));
  auto p = state("panel");
  EXPECT_TRUE(p.visible && p.focused);
  // Fitted above the task bar of the monitor under the cursor.
  EXPECT_DOUBLE_EQ(p.x, 1594);
  // 1060 - 402 = 658 would reach below the work area, so y is 1040 - 400 - 6 = 634.
  EXPECT_DOUBLE_EQ(p.y, 634);
  EXPECT_GT(PANEL_SHOWN_AT_MS.load(), 0u);
  EXPECT_NE(env.read("app.log").find("[panel] 鼠标=(1850,1060) 图标rect=(1840,1050,24x24) scale=1.00 计算=(1594,634) 边框=(0.0,0.0)"),
            std::string::npos)
      << env.read("app.log");

  // The second click hides at once; the 800 ms limit applies to focus loss, not to the toggle.
  on_tray_icon_event(tray(right));
  EXPECT_FALSE(state("panel").visible);

  // Hidden and minimized are separate states, and the left click has to undo both as well as give
  // focus.
  host::hide_window("main");
  host::minimize_window("main");
  on_tray_icon_event(tray(left));
  auto m = state("main");
  EXPECT_TRUE(m.visible && m.focused && !m.minimized);
  drain_ui();
}

TEST_F(WindowCommands, PanelShowCommandPostsAndFocusLossHidesAfter800Ms) {
  panel_show();
  EXPECT_FALSE(state("panel").visible);  // answered before it is shown
  drain_ui();
  ASSERT_TRUE(state("panel").visible);

  // Moving the shown time back replaces waiting: 500 ms is within the limit and the panel stays,
  // 900 ms further down is past it.
  PANEL_SHOWN_AT_MS = now_millis() - 500;
  host::report_focus("panel", false);
  drain_ui();
  EXPECT_TRUE(state("panel").visible);

  // The panel gets the focus back first, so the second report is again a loss of focus.
  host::focus_window("panel");
  PANEL_SHOWN_AT_MS = now_millis() - 900;
  host::report_focus("panel", false);
  drain_ui();
  EXPECT_FALSE(state("panel").visible);

  host::show_window("panel");
  // Hiding takes effect before the call returns, with no drain, while panel_show only posts its
  // work.
  panel_hide();
  EXPECT_FALSE(state("panel").visible);
}

// Closing is turned into hiding, so the window still exists afterwards and can be shown again. The
// geometry is written as whole numbers.
TEST_F(WindowCommands, ClosingTheMainWindowHidesItAndSavesItsGeometry) {
  host::request_close("main");
  drain_ui();
  ASSERT_TRUE(host::window_exists("main"));
  EXPECT_FALSE(state("main").visible);
  EXPECT_EQ(env.read("window.json"), R"({"h":700,"w":1000,"x":100,"y":50})");

  // Too small to be worth keeping: the saved geometry stays.
  host::set_window_bounds("main", 5, 5, 399, 800);
  host::request_close("main");
  drain_ui();
  EXPECT_EQ(env.read("window.json"), R"({"h":700,"w":1000,"x":100,"y":50})");
}

TEST_F(WindowCommands, WindowCommandsChangeTheMainWindow) {
  win_max();
  EXPECT_TRUE(state("main").maximized);
  win_max();
  EXPECT_FALSE(state("main").maximized);
  win_min();
  EXPECT_TRUE(state("main").minimized);
  win_close();
  EXPECT_FALSE(state("main").visible);
  show_main_window();
  auto m = state("main");
  EXPECT_TRUE(m.visible && !m.minimized && m.focused);
  drain_ui();

  // With no main window the plain commands do nothing, while ui_resize reports an error its caller
  // can show.
  host::reset_windows();
  win_max();  // nothing to do, no failure
  win_close();
  EXPECT_EQ(ui_resize("SouthEast").error(), "找不到主窗口");
}

TEST_F(WindowCommands, EdgeDragFollowsTheCursorUntilTheButtonIsReleased) {
  {
    std::lock_guard g(desk.lock);
    desk.cursor = {1100, 750};  // the window's bottom-right corner
    // The window is 1000 by 700. The second step moves the cursor by -500 in both directions,
    // which would leave 500 by 200, so the minimum of 900 by 620 applies. The third step releases
    // the button and ends the drag. The top-left corner stays at (100, 50).
    desk.drag = {{true, {1150, 790}}, {true, {600, 250}}, {false, {600, 250}}};
  }
  ASSERT_TRUE(ui_resize("SouthEast"));
  auto m = state("main");
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(100.0, 50.0, 900.0, 620.0));

  {
    std::lock_guard g(desk.lock);
    desk.cursor = {100, 50};
    // Dragging the top-left corner by (-60, -30) moves the origin to (40, 20) and grows 900 by 620
    // to 960 by 650, so the right edge stays at 1000 and the bottom at 670.
    desk.drag = {{true, {40, 20}}, {false, {40, 20}}};
  }
  ASSERT_TRUE(ui_resize("NorthWest"));
  m = state("main");
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(40.0, 20.0, 960.0, 650.0));

  // Directions must match exactly; an unknown one is refused and quoted in the error.
  auto bad = ui_resize("west");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "未知缩放方向：west");
  drain_ui();
}

TEST_F(WindowCommands, FramelessStepSetsTheFrameSizeAtTheScale) {
  // The scale has to be known before the frame step, which takes logical sizes: 1080 * 1.5 = 1620
  // and 780 * 1.5 = 1170 physical pixels.
  host::report_window_scale("main", 1.5);
  make_main_frameless(1080, 780);
  auto m = state("main");
  EXPECT_TRUE(m.frameless && m.resizable_frame);
  EXPECT_DOUBLE_EQ(m.width * m.scale, 1620);
  EXPECT_DOUBLE_EQ(m.outer_height * m.scale, 1170);
  EXPECT_DOUBLE_EQ(m.x, 100);  // its position is kept

  EXPECT_EQ(PANEL_HWND.load(), 0u);
  // Preparing the panel stores its window handle and removes the frame without a resizable border,
  // unlike the main window. It must not make the panel visible.
  prepare_panel();
  EXPECT_NE(PANEL_HWND.load(), 0u);
  auto p = state("panel");
  EXPECT_TRUE(p.frameless && !p.resizable_frame);
  EXPECT_FALSE(p.visible);
  drain_ui();
}

}  // namespace
}  // namespace qv::shell
