/*
 * Keeps a mutex-guarded map from label to window state and tells the rest of the program when it
 * changes. The setters hand a small lambda to one helper, which edits the entry under the lock,
 * then calls the observers on the same thread and posts focus events to the UI thread. Closing is
 * posted first instead, and the window leaves the map only once the event handler has let the
 * request pass. Handlers and observers are copied under the lock and called after its release, so
 * they may call back into these functions.
 */
#include "host/window.h"

#include <atomic>
#include <map>
#include <mutex>

#include "host/desktop.h"
#include "host/ui_loop.h"

namespace qv::host {
namespace {

// Never destroyed: server threads may still ask while the process exits.
struct Model {
  // Guards the three members below. It is not recursive, so code holding it must not call a
  // function here that takes it again.
  std::mutex lock;
  std::map<std::string, WindowState> windows;
  WindowEventHandler event_handler;
  std::vector<WindowObserver> observers;
};
Model& model() {
  static Model* m = new Model;
  return *m;
}
// References have nothing to destroy at exit, so these names stay usable as long as the heap
// object behind them.
std::mutex& lock = model().lock;
std::map<std::string, WindowState>& windows = model().windows;
WindowEventHandler& event_handler = model().event_handler;
std::vector<WindowObserver>& observers = model().observers;

// Runs on a copy of the list without the lock, so an observer just replaced may still get one last
// call, and changes from two threads may be reported in another order than they were made.
void notify(const std::vector<WindowObserver>& obs, const WindowState& before, const WindowState& after,
            WindowChange change) {
  for (auto& o : obs) o(before, after, change);
}

// The closure owns copies of the label and the event, since the caller's may be gone when the UI
// thread gets to it. The handler is looked up at that time, not when the event is queued.
void dispatch(const std::string& label, WindowEvent event) {
  post_to_ui([label, event]() mutable {
    WindowEventHandler h;
    {
      std::lock_guard g(lock);
      h = event_handler;
    }
    // The handler gets the closure's own event by reference, so a prevented flag it sets is what
    // the next test reads. With no handler, a close request goes through.
    if (h) h(label, event);
    if (event.kind == WindowEventKind::close_requested && !event.prevented) {
      WindowState last;
      std::vector<WindowObserver> obs;
      {
        std::lock_guard g(lock);
        auto it = windows.find(label);
        // The handler may have run for a while without the lock, or two close requests may have
        // been queued: whoever finds the entry gone stops here, so destroyed is sent once.
        if (it == windows.end()) return;
        last = it->second;
        windows.erase(it);
        obs = observers;
      }
      // There is no later state to show, so the last one is passed as both before and after.
      notify(obs, last, last, WindowChange::destroyed);
      WindowEvent gone{WindowEventKind::destroyed};
      if (h) h(label, gone);
    }
  });
}

// Applies change to the window under the lock, then tells the observer and queues the focus
// events it caused. False when there is no such window.
bool change(const std::string& label, const std::function<void(WindowState&)>& fn,
            WindowChange kind = WindowChange::other) {
  WindowState before, after;
  std::vector<std::pair<std::string, bool>> focus_events;
  std::vector<WindowObserver> obs;
  {
    std::lock_guard g(lock);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    before = it->second;
    // fn runs with the lock held: it may only edit the state it is given.
    fn(it->second);
    after = it->second;
    // At most one window has the focus. If main has it and panel gains it, main is cleared here
    // and the events queued are panel true, then main false; observers are called for panel only.
    // Setting the focus where it already is queues nothing.
    if (after.focused && !before.focused) {
      focus_events.emplace_back(label, true);
      for (auto& [other, st] : windows) {
        if (other != label && st.focused) {
          st.focused = false;
          focus_events.emplace_back(other, false);
        }
      }
    } else if (!after.focused && before.focused) {
      focus_events.emplace_back(label, false);
    }
    obs = observers;
  }
  notify(obs, before, after, kind);
  for (auto& [l, f] : focus_events) dispatch(l, {WindowEventKind::focus_changed, f});
  return true;
}

}  // namespace

void set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard g(lock);
  event_handler = std::move(handler);
}

void set_window_observer(WindowObserver o) {
  std::lock_guard g(lock);
  observers.clear();
  if (o) observers.push_back(std::move(o));
}

void add_window_observer(WindowObserver o) {
  std::lock_guard g(lock);
  observers.push_back(std::move(o));
}

expected<void, std::string> create_window(const WindowSpec& spec) {
  WindowState st;
  st.spec = spec;
  st.width = spec.width;
  st.height = spec.height;
  // A minimum wins over the requested size: 300 wide with a minimum of 400 gives 400.
  if (spec.min_width && st.width < *spec.min_width) st.width = *spec.min_width;
  if (spec.min_height && st.height < *spec.min_height) st.height = *spec.min_height;
  st.outer_width = st.width;
  st.outer_height = st.height;
  Monitor m = primary_monitor().value_or(Monitor{0, 0, 1920, 1080, 1.0, std::nullopt, true});
  if (spec.x && spec.y) {
    st.x = *spec.x;
    st.y = *spec.y;
  } else if (spec.center) {
    // Monitor sizes are physical and window sizes logical, so the scale is divided out first: 1920
    // pixels at 1.5 are 1280 logical, and a window 800 wide gets x = 240.
    st.x = (m.width / m.scale - st.width) / 2;
    st.y = (m.height / m.scale - st.height) / 2;
  }
  st.scale = m.scale;
  static std::atomic<uint64_t> next_id{1};
  // Taken before the label is checked, so a refused duplicate uses up an id and leaves a gap.
  st.id = next_id++;
  st.visible = spec.visible;
  st.always_on_top = spec.always_on_top;
  std::vector<WindowObserver> obs;
  {
    std::lock_guard g(lock);
    if (windows.count(spec.label)) return unexpected("a window with the label `" + spec.label + "` already exists");
    windows[spec.label] = st;
    obs = observers;
  }
  notify(obs, WindowState{}, st, WindowChange::created);
  // Must follow the insertion, as the focus is set through the map. Observers therefore see
  // created without focus, then a second change with it.
  if (spec.visible && spec.focus) focus_window(spec.label);
  return {};
}

bool window_exists(const std::string& label) {
  std::lock_guard g(lock);
  return windows.count(label) > 0;
}

std::optional<WindowState> window_state(const std::string& label) {
  std::lock_guard g(lock);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> window_labels() {
  std::lock_guard g(lock);
  std::vector<std::string> out;
  for (auto& [l, _] : windows) out.push_back(l);
  return out;
}

// Observers get shown even when the window was visible already; the Windows host relies on this to
// reopen a page whose browser window the user closed.
bool show_window(const std::string& label) {
  return change(
      label,
      [](WindowState& w) {
        w.visible = true;
        if (w.spec.focus) w.focused = true;
      },
      WindowChange::shown);
}
bool hide_window(const std::string& label) {
  return change(label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}
bool minimize_window(const std::string& label) {
  return change(label, [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}
bool unminimize_window(const std::string& label) {
  return change(label, [](WindowState& w) { w.minimized = false; });
}
bool maximize_window(const std::string& label) {
  return change(label, [](WindowState& w) { w.maximized = true; });
}
bool unmaximize_window(const std::string& label) {
  return change(label, [](WindowState& w) { w.maximized = false; });
}
// The flag is read and flipped under one lock, so two toggles at once cannot both start from the
// same value.
bool toggle_maximize_window(const std::string& label) {
  return change(label, [](WindowState& w) { w.maximized = !w.maximized; });
}
bool focus_window(const std::string& label) {
  return change(label, [](WindowState& w) {
    w.focused = true;
    w.minimized = false;
  });
}
// Without a frame the outer size is the inner one.
void set_inner_size(WindowState& w, double width, double height) {
  // The frame's thickness is taken from the old sizes before they are overwritten. Outer 816
  // around inner 800 leaves 16, so a new width of 1000 gives an outer width of 1016.
  double bw = w.outer_width - w.width, bh = w.outer_height - w.height;
  w.width = width;
  w.height = height;
  w.outer_width = width + (w.frameless ? 0 : bw);
  w.outer_height = height + (w.frameless ? 0 : bh);
}

bool set_window_size(const std::string& label, double width, double height) {
  return change(label, [&](WindowState& w) { set_inner_size(w, width, height); });
}
bool set_window_position(const std::string& label, double x, double y) {
  return change(label, [&](WindowState& w) {
    w.x = x;
    w.y = y;
  });
}
bool set_window_bounds(const std::string& label, double x, double y, double width, double height) {
  return change(label, [&](WindowState& w) {
    w.x = x;
    w.y = y;
    set_inner_size(w, width, height);
  });
}
bool set_window_always_on_top(const std::string& label, bool on) {
  return change(label, [&](WindowState& w) { w.always_on_top = on; });
}

// True means the request was queued, not that the window has closed.
bool request_close(const std::string& label) {
  if (!window_exists(label)) return false;
  dispatch(label, {WindowEventKind::close_requested});
  return true;
}

void report_focus(const std::string& label, bool focused) {
  change(label, [&](WindowState& w) { w.focused = focused; });
}

void report_window_geometry(const std::string& label, double x, double y, double width, double height,
                            double outer_width, double outer_height) {
  change(
      label,
      [&](WindowState& w) {
        w.x = x;
        w.y = y;
        w.width = width;
        w.height = height;
        w.outer_width = outer_width;
        w.outer_height = outer_height;
      },
      WindowChange::reported);
}

void report_window_state(const std::string& label, bool visible, bool minimized, bool maximized) {
  change(
      label,
      [&](WindowState& w) {
        w.visible = visible;
        w.minimized = minimized;
        w.maximized = maximized;
        // A hidden or minimised window cannot keep the focus. Becoming visible does not give it
        // back; that takes a separate focus report or call.
        if (!visible || minimized) w.focused = false;
      },
      WindowChange::reported);
}

void report_window_scale(const std::string& label, double scale) {
  // Written as a negation so that NaN is refused along with zero and negative values; sizes are
  // divided by the scale elsewhere.
  if (!(scale > 0)) return;
  change(label, [&](WindowState& w) { w.scale = scale; }, WindowChange::reported);
}

bool make_window_frameless(const std::string& label, bool resizable, int32_t width, int32_t height) {
  bool ok = change(label, [&](WindowState& w) {
    // Set before the resize, so that set_inner_size drops the old frame and makes the outer size
    // equal the inner one.
    w.frameless = true;
    w.resizable_frame = resizable;
    double s = w.scale > 0 ? w.scale : 1.0;
    // Physical to logical: 1200 pixels at scale 1.5 are stored as 800.
    set_inner_size(w, width / s, height / s);
  });
  // Runs after the model is updated and the lock released: the Windows frame hook reads the new
  // size back through window_state and multiplies it by the scale again.
  if (ok && desktop_hooks().frameless) desktop_hooks().frameless(label, resizable);
  return ok;
}

namespace {
void native_step(const std::function<void(const std::string&)>& hook, const std::string& label) {
  if (hook && window_exists(label)) hook(label);
}
}  // namespace

void reset_window_region(const std::string& label) { native_step(desktop_hooks().reset_region, label); }
void disable_nc_rendering(const std::string& label) { native_step(desktop_hooks().disable_nc_rendering, label); }
void set_round_corners(const std::string& label) { native_step(desktop_hooks().round_corners, label); }
void start_window_drag(const std::string& label) { native_step(desktop_hooks().start_drag, label); }

uint64_t native_window_handle(const std::string& label) {
  uint64_t id = 0;
  {
    std::lock_guard g(lock);
    auto it = windows.find(label);
    if (it == windows.end()) return 0;
    id = it->second.id;
  }
  // Called without the lock, since a hook may query the model. Without a hook the model's own id
  // serves as the handle.
  if (auto& h = desktop_hooks().native_handle) return h(label);
  return id;
}

// Sends no events and calls no observers; the handler, the observers and the id counter stay as
// they are.
void reset_windows() {
  std::lock_guard g(lock);
  windows.clear();
}

}  // namespace qv::host
