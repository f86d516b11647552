#pragma once
// The tray icon's clicks and the tray panel ("panel"): a small always-on-top window beside the
// cursor, shown and hidden, never destroyed, that goes away again on a click elsewhere.
#include <atomic>
#include <cstdint>

#include "host/tray.h"

namespace qv::shell {

// The panel's native handle, 0 until it was prepared; read by the outside-click watch.
extern std::atomic<uint64_t> PANEL_HWND;
// now_millis() when the panel was last shown; 0 until then.
extern std::atomic<uint64_t> PANEL_SHOWN_AT_MS;

// The tray icon's click handler: a released left click shows the main window, a released right
// click toggles the panel; every other event does nothing.
void on_tray_icon_event(const host::TrayEvent& event);

// The panel's frameless shape, 0.7 s after start. UI thread.
void prepare_panel();
// Toggles the panel: hides it when visible, else places it beside the cursor (or the icon) and
// shows and focuses it. UI thread.
void show_panel(const host::TrayRect& icon);

// Command bodies. panel_show answers before the panel is shown; a visible panel is hidden by it.
void panel_show();
void panel_hide();

// Thread body, never ends: a left click outside the visible panel hides it within about 70 ms.
void panel_auto_hide();

}  // namespace qv::shell
