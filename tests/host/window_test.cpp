/*
 * Drives windows and tray icons through their functions and checks both the recorded state and the
 * events that come out. State such as focus changes during the call itself, while events for the
 * handlers wait in the UI queue. A test therefore acts first, then calls drain_ui to run that
 * queue on its own thread, and only then compares what was seen. Windows, icons and handlers are
 * shared by the whole process, so the fixture resets them around each test.
 */
#include "host/window.h"

#include <gtest/gtest.h>

#include "host/tray.h"
#include "host/ui_loop.h"

namespace qv::host {
namespace {

// Runs what is queued for the UI thread, on this thread.
void drain_ui() {
  // The quit is queued behind everything posted so far, so the loop handles the earlier entries
  // first and then returns instead of waiting for more.
  post_to_ui([] { quit_ui_loop(0); });
  run_ui_loop();
}

struct Windows : testing::Test {
  std::vector<std::string> seen;
  void SetUp() override {
    reset_windows();
    reset_tray_icons();
    set_window_observer(nullptr);
    // The handler holds a pointer to this fixture, so TearDown has to remove it before the fixture
    // is destroyed.
    set_window_event_handler([this](const std::string& label, WindowEvent& e) {
      switch (e.kind) {
        case WindowEventKind::focus_changed: seen.push_back(label + (e.focused ? " focus" : " blur")); break;
        case WindowEventKind::close_requested:
          seen.push_back(label + " close?");
          // Only main refuses to close, which lets one test cover both outcomes.
          e.prevented = label == "main";
          break;
        case WindowEventKind::destroyed: seen.push_back(label + " gone"); break;
      }
    });
  }
  void TearDown() override {
    set_window_event_handler(nullptr);
    reset_windows();
  }
  WindowSpec spec(std::string label, std::string url, bool visible) {
    WindowSpec w;
    w.label = std::move(label);
    w.url = std::move(url);
    w.visible = visible;
    w.width = 1080;
    w.height = 780;
    w.center = true;
    return w;
  }
};

TEST_F(Windows, CreatedCentredAndFocusedWhenVisible) {
  ASSERT_TRUE(create_window(spec("main", "index.html", true)));
  ASSERT_TRUE(create_window(spec("panel", "index.html?panel=1", false)));
  // A label can be used once; the second main is refused and the first keeps its state.
  EXPECT_FALSE(create_window(spec("main", "x", true)));
  auto m = window_state("main"), p = window_state("panel");
  // Centring on a 1920 x 1080 screen gives x = 420 and y = 150 for a 1080 x 780 window.
  EXPECT_EQ(m->x, (1920 - 1080) / 2);
  EXPECT_EQ(m->y, (1080 - 780) / 2);
  EXPECT_TRUE(m->visible && m->focused);
  EXPECT_FALSE(p->visible || p->focused);
  drain_ui();
  EXPECT_EQ(seen, std::vector<std::string>{"main focus"});
}

TEST_F(Windows, FocusMovesBetweenWindowsAndEventsArriveInOrder) {
  create_window(spec("main", "index.html", true));
  create_window(spec("panel", "index.html?panel=1", false));
  // Showing panel also takes the focus from main, and the gain is reported before the loss.
  show_window("panel");
  report_focus("panel", false);
  EXPECT_FALSE(window_state("main")->focused);
  drain_ui();
  EXPECT_EQ(seen, (std::vector<std::string>{"main focus", "panel focus", "main blur", "panel blur"}));
}

TEST_F(Windows, CloseRequestCanBePrevented) {
  create_window(spec("main", "index.html", true));
  create_window(spec("panel", "index.html?panel=1", false));
  // This does not remove "main focus": that event is still queued and arrives in the drain below,
  // which is why it leads the expected list.
  seen.clear();
  request_close("main");
  request_close("panel");
  drain_ui();
  EXPECT_TRUE(window_exists("main"));
  EXPECT_FALSE(window_exists("panel"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main focus", "main close?", "panel close?", "panel gone"}));
  EXPECT_FALSE(hide_window("panel"));
}

TEST_F(Windows, ObserverSeesCreationAndShowing) {
  std::vector<std::string> changes;
  set_window_observer([&](const WindowState&, const WindowState& after, WindowChange c) {
    changes.push_back(after.spec.label + (c == WindowChange::created ? " created" : c == WindowChange::shown ? " shown" : " other"));
  });
  create_window(spec("main", "index.html", true));
  hide_window("main");
  show_window("main");
  // Compared before any drain, so the observer must have been called inside the window functions,
  // unlike the event handler.
  EXPECT_EQ(changes, (std::vector<std::string>{"main created", "main other", "main other", "main shown"}));
  // The observer refers to the local list, so it is removed before that list goes out of scope.
  set_window_observer(nullptr);
  drain_ui();
}

TEST_F(Windows, TrayClicksReachTheHandlerOnTheUiThread) {
  std::vector<TrayEvent> got;
  ASSERT_TRUE(create_tray_icon({"main", "QuillvaneClash", std::nullopt, false}, [&](const TrayEvent& e) { got.push_back(e); }));
  // The id is already taken, so the new icon is refused and the old tooltip stays.
  EXPECT_FALSE(create_tray_icon({"main", "again", std::nullopt, false}, nullptr));
  EXPECT_EQ(tray_icon("main")->tooltip, "QuillvaneClash");
  TrayEvent e;
  e.id = "main";
  e.button = MouseButton::right;
  e.rect = {1840, 1050, 24, 24, false, false};
  EXPECT_TRUE(report_tray_event(e));
  e.id = "other";
  // An event for an unknown id is reported as false and never reaches main's handler.
  EXPECT_FALSE(report_tray_event(e));
  EXPECT_TRUE(got.empty());
  drain_ui();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].button, MouseButton::right);
  EXPECT_EQ(got[0].rect.x, 1840);
}

}  // namespace
}  // namespace qv::host
