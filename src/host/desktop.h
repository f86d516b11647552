#pragma once
// What the desktop host knows beyond the window model: its monitors, the pointer, and the native
// frame work behind make_window_frameless and friends. The headless host has one pretend monitor,
// no pointer and no native frame; a desktop host puts in its own hooks at start. Every hook may be
// called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/window.h"

namespace qv::host {

struct Point {
  double x = 0, y = 0;
};

struct DesktopHooks {
  std::function<std::vector<Monitor>()> monitors;
  std::function<std::optional<Point>()> cursor;  // physical screen pixels; none when unknown
  std::function<bool()> left_button_down;        // the system-wide state, not a window's events
  // The model has set the frameless size already.
  std::function<void(const std::string& label, bool resizable)> frameless;
  std::function<void(const std::string& label)> reset_region;
  std::function<void(const std::string& label)> disable_nc_rendering;
  std::function<void(const std::string& label)> round_corners;
  std::function<void(const std::string& label)> start_drag;
  std::function<uint64_t(const std::string& label)> native_handle;
};

// Hooks left empty keep the headless behaviour.
void set_desktop_hooks(DesktopHooks hooks);
const DesktopHooks& desktop_hooks();

std::vector<Monitor> monitors();
// The primary monitor, else the first; none without any.
std::optional<Monitor> primary_monitor();
std::optional<Point> cursor_position();
bool left_button_down();

}  // namespace qv::host
