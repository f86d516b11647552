#pragma once
// The frameless frame of a Windows window: the program's own window procedure (no system frame,
// its own 8-pixel resize band), styles, background brush, region and DWM attributes. A Windows
// desktop host adds these to its desktop hooks, with the way from a label to its window.
#include <windows.h>

#include <functional>
#include <string>

#include "host/desktop.h"

namespace qv::host::win32 {

// Resizable: the main window, with the resize band; fixed: the tray panel. width and height are
// physical pixels; the position is kept.
void make_window_frameless(HWND hwnd, bool resizable, int width, int height);
void reset_window_region(HWND hwnd);
void disable_nc_rendering(HWND hwnd);
void set_round_corners(HWND hwnd);

// Fills the frame members of hooks (frameless, region, DWM attributes, native handle).
void add_frame_hooks(DesktopHooks& hooks, std::function<HWND(const std::string& label)> hwnd_of);

}  // namespace qv::host::win32
