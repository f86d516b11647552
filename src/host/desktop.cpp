#include "host/desktop.h"

#include <mutex>

namespace qv::host {
namespace {

// Set once by the desktop host before any window exists; never destroyed.
DesktopHooks& hooks() {
  static DesktopHooks* h = new DesktopHooks;
  return *h;
}

}  // namespace

void set_desktop_hooks(DesktopHooks h) { hooks() = std::move(h); }
const DesktopHooks& desktop_hooks() { return hooks(); }

std::vector<Monitor> monitors() {
  if (hooks().monitors) return hooks().monitors();
  // The headless host's pretend screen.
  return {Monitor{0, 0, 1920, 1080, 1.0, std::nullopt, true}};
}

std::optional<Monitor> primary_monitor() {
  auto all = monitors();
  for (auto& m : all)
    if (m.primary) return m;
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<Point> cursor_position() {
  if (hooks().cursor) return hooks().cursor();
  return std::nullopt;
}

bool left_button_down() { return hooks().left_button_down && hooks().left_button_down(); }

}  // namespace qv::host
