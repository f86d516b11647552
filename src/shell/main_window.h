#pragma once
// The main window ("main"): showing it, the window commands, the page's edge drag, the saved
// geometry and the window events. Closing it only hides it.
#include <string>
#include <string_view>

#include "common/expected.h"
#include "host/window.h"

namespace qv::shell {

// Shows, un-minimises and focuses the main window, then resets its region. Nothing without one.
void show_main_window();

// The frameless step of the main window: the mode's frame size (logical) at its scale, in whole
// physical pixels; then the native frame steps, and the region reset once more 1.5 s later.
void make_main_frameless(double width, double height);

// The window commands; each does nothing without a main window.
void win_min();
void win_max();  // toggles; maximises when the state cannot be read
void win_close();
// The page's edge drag: follows the cursor while the left button is down, never below 900 × 620
// physical pixels. Fails with "找不到主窗口", the handle error or "未知缩放方向：{}".
expected<void, std::string> ui_resize(std::string_view dir);

// Writes window.json from the main window's inner position and size; nothing below 400 × 300.
void save_window_geometry();

// The window-event handler of every window: the panel's focus loss, the main window's close.
void on_window_event(const std::string& label, host::WindowEvent& event);

}  // namespace qv::shell
