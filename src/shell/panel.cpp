/*
 * Shows and hides the tray panel in answer to tray clicks, page commands and clicks elsewhere.
 * prepare_panel shapes the window and publishes its handle, and show_panel places it with the pure
 * functions of panel_place. panel_auto_hide polls from its own thread and does nothing until that
 * handle is set. The two atomics carry state between these threads and the window-event handler.
 */
#include "shell/panel.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "host/desktop.h"
#include "host/ui_loop.h"
#include "host/window.h"
#include "shell/files.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/main_window.h"
#include "shell/panel_place.h"

namespace qv::shell {

std::atomic<uint64_t> PANEL_HWND{0};
std::atomic<uint64_t> PANEL_SHOWN_AT_MS{0};

namespace {

constexpr const char* kPanel = "panel";

double scale_of(const host::WindowState& w) { return w.scale > 0 ? w.scale : 1.0; }

void frameless_panel(double s) {
  host::make_window_frameless(kPanel, false, whole_pixels(kPanelWidth, s), whole_pixels(kPanelHeight, s));
}

// The outer rectangle in physical pixels, used both as the fallback for finding a monitor and for
// the outside-click test.
host::Rect physical(const host::WindowState& w) {
  double s = scale_of(w);
  return {w.x * s, w.y * s, w.outer_width * s, w.outer_height * s};
}

}  // namespace

void on_tray_icon_event(const host::TrayEvent& e) {
  // Acting on the release alone makes one click act once, not on the press as well.
  if (e.kind != host::TrayEventKind::click || e.state != host::ButtonState::up) return;
  if (e.button == host::MouseButton::left) show_main_window();
  else if (e.button == host::MouseButton::right) show_panel(e.rect);
}

void prepare_panel() {
  auto panel = host::window_state(kPanel);
  if (!panel) return;
  frameless_panel(scale_of(*panel));
  host::disable_nc_rendering(kPanel);
  host::set_round_corners(kPanel);
  host::reset_window_region(kPanel);
  // Stored last, so the watch starts only after the shape is set.
  PANEL_HWND = host::native_window_handle(kPanel);
}

void show_panel(const host::TrayRect& icon) {
  auto panel = host::window_state(kPanel);
  if (!panel) return;
  if (panel->visible) {
    host::hide_window(kPanel);
    return;
  }
  double s = scale_of(*panel);
  // The scale may have changed since the last showing, so the frame is sized again for the current
  // one.
  frameless_panel(s);
  host::reset_window_region(kPanel);
  // Read again because the frame step can change the outer and inner sizes used below.
  panel = host::window_state(kPanel);
  if (!panel) return;

  PanelPlacement p = place_panel_among(icon, s, host::cursor_position(), host::monitors(), physical(*panel));
  if (!p.show) return;

  // Half the difference between outer and inner size is the border. With 270 outside and 256
  // inside, bx is 7, and moving the window 7 left puts its content at p.x.
  double bx = (panel->outer_width - panel->width) / 2, by = (panel->outer_height - panel->height) / 2;
  append_app_log(panel_log_line(p, s, bx, by));
  host::set_window_position(kPanel, p.x - bx, p.y - by);
  // Set before the window shows, because a focus loss may follow at once and is judged against
  // this time.
  PANEL_SHOWN_AT_MS = now_millis();
  host::show_window(kPanel);
  host::focus_window(kPanel);
}

void panel_show() {
  auto rect = panel_show_rect(host::cursor_position(), host::primary_monitor());
  if (!rect) return;
  // The rectangle is copied into the task, since this function returns before the UI thread runs
  // it.
  host::post_to_ui([r = *rect] { show_panel(r); });
}

void panel_hide() { host::hide_window(kPanel); }

void panel_auto_hide() {
  AutoHideWatch watch;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    AutoHideSample s;
    s.prepared = PANEL_HWND.load() != 0;
    auto panel = s.prepared ? host::window_state(kPanel) : std::nullopt;
    s.visible = panel && panel->visible;
    if (s.visible) {
      s.button_down = host::left_button_down();
      // The cursor and rectangle are read only when step will compare them: button down and watch
      // armed.
      if (s.button_down && watch.armed()) {
        auto c = host::cursor_position().value_or(host::Point{});
        // Rounding down keeps negative screen coordinates right: -0.5 becomes -1, not 0.
        s.cursor_x = static_cast<int64_t>(std::floor(c.x));
        s.cursor_y = static_cast<int64_t>(std::floor(c.y));
        host::Rect r = physical(*panel);
        s.panel = {std::llround(r.x), std::llround(r.y), std::llround(r.x + r.width), std::llround(r.y + r.height)};
      }
    }
    if (watch.step(s)) {
      host::hide_window(kPanel);
      append_app_log("[panel] 点击面板外部，自动收起");
    }
  }
}

}  // namespace qv::shell
