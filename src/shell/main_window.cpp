/*
 * Carries out the commands and events of the window labelled "main" through host calls. Host
 * geometry is logical and is multiplied by the window's scale where physical pixels are needed,
 * for the edge drag and the saved geometry. on_window_event serves the panel as well, using the
 * time that show_panel stored. Closing the main window saves its geometry and hides it.
 */
#include "shell/main_window.h"

#include <chrono>
#include <thread>

#include "host/desktop.h"
#include "host/ui_loop.h"
#include "shell/files.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/panel.h"
#include "shell/panel_place.h"

namespace qv::shell {
namespace {

constexpr const char* kMain = "main";

// A scale that is zero, negative or NaN becomes 1.0, so ui_resize can divide by the result.
double scale_of(const host::WindowState& w) { return w.scale > 0 ? w.scale : 1.0; }

PixelRect screen_rect(const host::WindowState& w) {
  double s = scale_of(w);
  // The far edges are rounded from their own sums, not from a rounded size: at scale 1.5, x 11 and
  // width 900 give 17 and 1367.
  auto px = [&](double v) { return static_cast<int64_t>(std::llround(v * s)); };
  return {px(w.x), px(w.y), px(w.x + w.outer_width), px(w.y + w.outer_height)};
}

}  // namespace

void show_main_window() {
  if (!host::window_exists(kMain)) return;
  host::show_window(kMain);
  host::unminimize_window(kMain);
  host::focus_window(kMain);
  host::reset_window_region(kMain);
}

void make_main_frameless(double width, double height) {
  auto main = host::window_state(kMain);
  if (!main) return;
  double s = scale_of(*main);
  host::make_window_frameless(kMain, true, whole_pixels(width, s), whole_pixels(height, s));
  host::disable_nc_rendering(kMain);
  host::reset_window_region(kMain);
  // The wait runs on its own thread so the caller is not held up, and the reset is posted back to
  // the UI thread. If no thread starts, only this second reset is lost.
  spawn_detached("window_region_reset_later", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    host::post_to_ui([] { host::reset_window_region(kMain); });
  });
}

void win_min() { host::minimize_window(kMain); }

void win_max() {
  auto main = host::window_state(kMain);
  if (main && main->maximized) host::unmaximize_window(kMain);
  else host::maximize_window(kMain);
}

void win_close() { host::hide_window(kMain); }

expected<void, std::string> ui_resize(std::string_view dir) {
  auto main = host::window_state(kMain);
  if (!main) return unexpected(std::string("找不到主窗口"));
  if (host::native_window_handle(kMain) == 0) return unexpected(std::string("无法取得主窗口的句柄"));
  auto d = parse_resize_dir(dir);
  if (!d) return unexpected(d.error());
  auto c0 = host::cursor_position().value_or(host::Point{});
  // Start rectangle, cursor and scale are taken once. Each step applies the whole offset from
  // them, so rounding does not add up over a long drag.
  PixelRect start = screen_rect(*main);
  double s = scale_of(*main);
  // The call blocks its thread until the button is released, and succeeds at once if it is already
  // up.
  while (host::left_button_down()) {
    auto c = host::cursor_position().value_or(c0);
    Placement p = resize_step(*d, start, static_cast<int64_t>(c.x - c0.x), static_cast<int64_t>(c.y - c0.y));
    // resize_step works in physical pixels, while the host takes logical ones.
    host::set_window_bounds(kMain, p.x / s, p.y / s, p.width / s, p.height / s);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return {};
}

void save_window_geometry() {
  auto main = host::window_state(kMain);
  if (!main) return;
  double s = scale_of(*main);
  // The inner size is stored, in physical pixels; no text comes back for a size that is not to be
  // saved.
  auto text = window_geometry_text(main->x * s, main->y * s, main->width * s, main->height * s);
  // A failed write loses only the position.
  if (text) (void)write_file_atomic(window_json_path(), *text);
}

void on_window_event(const std::string& label, host::WindowEvent& event) {
  if (label == "panel" && event.kind == host::WindowEventKind::focus_changed && !event.focused) {
    if (panel_blur_hides(now_millis(), PANEL_SHOWN_AT_MS.load())) host::hide_window("panel");
  } else if (label == kMain && event.kind == host::WindowEventKind::close_requested) {
    // Marks the close as handled, so the window stays available for show_main_window.
    event.prevented = true;
    save_window_geometry();
    host::hide_window(kMain);
  }
}

}  // namespace qv::shell
