#pragma once
// The window model: the program's windows by label ("main", "panel") with what the shell knows of
// each (page, visibility, position, size, always-on-top, focus). Any thread may change a window;
// the window events go to the handler on the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace qv::host {

// What a window is created with. Sizes and positions are logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;  // the page, relative to the page server's root ("index.html?panel=1")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // none: centred when center is set, else the shell's choice
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the focus when shown
  bool drag_drop = true;
};

struct WindowState {
  WindowSpec spec;
  double x = 0, y = 0, width = 0, height = 0;  // inner position and size, logical pixels
  double outer_width = 0, outer_height = 0;    // with the frame; the inner size when it has none
  double scale = 1.0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool frameless = false;  // made frameless; resizable through the program's own band when resizable
  bool resizable_frame = false;
  uint64_t id = 0;  // never 0, never reused: the headless stand-in for a native handle
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
  std::optional<Rect> work;  // the part not taken by task bars and panels, physical; none: unknown
  bool primary = false;
};

enum class WindowEventKind { focus_changed, close_requested, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;     // focus_changed
  bool prevented = false;   // close_requested: set by the handler to keep the window
};

using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;
void set_window_event_handler(WindowEventHandler handler);

// Fails when a window with that label exists already.
expected<void, std::string> create_window(const WindowSpec& spec);
bool window_exists(const std::string& label);
std::optional<WindowState> window_state(const std::string& label);
std::vector<std::string> window_labels();

// Each answers false when there is no such window.
bool show_window(const std::string& label);
bool hide_window(const std::string& label);
bool minimize_window(const std::string& label);
bool unminimize_window(const std::string& label);
bool maximize_window(const std::string& label);
bool unmaximize_window(const std::string& label);
bool toggle_maximize_window(const std::string& label);
bool focus_window(const std::string& label);
bool set_window_size(const std::string& label, double width, double height);
bool set_window_position(const std::string& label, double x, double y);
// Position and size in one change, so the desktop moves the window once.
bool set_window_bounds(const std::string& label, double x, double y, double width, double height);
bool set_window_always_on_top(const std::string& label, bool on);
// Asks the window to close: the handler sees close_requested on the UI thread and may prevent it;
// otherwise the window is destroyed.
bool request_close(const std::string& label);
// The page reports the window's focus (the browser window or web view gained or lost it).
void report_focus(const std::string& label, bool focused);

// The desktop host reports what the real window did (moved, resized, minimised or maximised by the
// user or the window manager). Observers see these as WindowChange::reported.
void report_window_geometry(const std::string& label, double x, double y, double width, double height,
                            double outer_width, double outer_height);
void report_window_state(const std::string& label, bool visible, bool minimized, bool maximized);
void report_window_scale(const std::string& label, double scale);

// Makes the window frameless at width x height physical pixels, its position kept: the size in
// the model, the frame work (window procedure, styles, band) by the desktop host.
bool make_window_frameless(const std::string& label, bool resizable, int32_t width, int32_t height);
// Native frame steps of the desktop host; nothing where it has no such thing.
void reset_window_region(const std::string& label);
void disable_nc_rendering(const std::string& label);
void set_round_corners(const std::string& label);
// Moves the window with the pointer while the left button is held (the page's drag region).
void start_window_drag(const std::string& label);
// The window's native handle; 0 when there is no such window.
uint64_t native_window_handle(const std::string& label);

// Called after a window was created, asked to show itself, changed otherwise, changed by the
// desktop itself, or destroyed; the host backend shows it (or prints how to open it). Runs on the
// thread that made the change.
enum class WindowChange { created, shown, other, reported, destroyed };
using WindowObserver =
    std::function<void(const WindowState& before, const WindowState& after, WindowChange change)>;
// set replaces every observer (none for nullptr); add puts one more after them.
void set_window_observer(WindowObserver observer);
void add_window_observer(WindowObserver observer);

// Forgets every window (tests).
void reset_windows();

}  // namespace qv::host
