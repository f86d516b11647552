#include "host/window.h"

#include <map>
#include <mutex>

#include "host/ui_loop.h"

namespace qv::host {
namespace {

// Never destroyed: server threads may still ask while the process exits.
struct Model {
  std::mutex lock;
  std::map<std::string, WindowState> windows;
  WindowEventHandler event_handler;
  WindowObserver observer;
};
Model& model() {
  static Model* m = new Model;
  return *m;
}
std::mutex& lock = model().lock;
std::map<std::string, WindowState>& windows = model().windows;
WindowEventHandler& event_handler = model().event_handler;
WindowObserver& observer = model().observer;

void dispatch(const std::string& label, WindowEvent event) {
  post_to_ui([label, event]() mutable {
    WindowEventHandler h;
    {
      std::lock_guard g(lock);
      h = event_handler;
    }
    if (h) h(label, event);
    if (event.kind == WindowEventKind::close_requested && !event.prevented) {
      {
        std::lock_guard g(lock);
        windows.erase(label);
      }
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
  WindowObserver obs;
  {
    std::lock_guard g(lock);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    before = it->second;
    fn(it->second);
    after = it->second;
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
    obs = observer;
  }
  if (obs) obs(before, after, kind);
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
  observer = std::move(o);
}

Monitor primary_monitor() { return {0, 0, 1920, 1080, 1.0}; }

expected<void, std::string> create_window(const WindowSpec& spec) {
  WindowState st;
  st.spec = spec;
  st.width = spec.width;
  st.height = spec.height;
  if (spec.min_width && st.width < *spec.min_width) st.width = *spec.min_width;
  if (spec.min_height && st.height < *spec.min_height) st.height = *spec.min_height;
  Monitor m = primary_monitor();
  if (spec.x && spec.y) {
    st.x = *spec.x;
    st.y = *spec.y;
  } else if (spec.center) {
    st.x = (m.width / m.scale - st.width) / 2;
    st.y = (m.height / m.scale - st.height) / 2;
  }
  st.scale = m.scale;
  st.visible = spec.visible;
  st.always_on_top = spec.always_on_top;
  WindowObserver obs;
  {
    std::lock_guard g(lock);
    if (windows.count(spec.label)) return unexpected("a window with the label `" + spec.label + "` already exists");
    windows[spec.label] = st;
    obs = observer;
  }
  if (obs) obs(WindowState{}, st, WindowChange::created);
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
bool toggle_maximize_window(const std::string& label) {
  return change(label, [](WindowState& w) { w.maximized = !w.maximized; });
}
bool focus_window(const std::string& label) {
  return change(label, [](WindowState& w) {
    w.focused = true;
    w.minimized = false;
  });
}
bool set_window_size(const std::string& label, double width, double height) {
  return change(label, [&](WindowState& w) {
    w.width = width;
    w.height = height;
  });
}
bool set_window_position(const std::string& label, double x, double y) {
  return change(label, [&](WindowState& w) {
    w.x = x;
    w.y = y;
  });
}
bool set_window_always_on_top(const std::string& label, bool on) {
  return change(label, [&](WindowState& w) { w.always_on_top = on; });
}

bool request_close(const std::string& label) {
  if (!window_exists(label)) return false;
  dispatch(label, {WindowEventKind::close_requested});
  return true;
}

void report_focus(const std::string& label, bool focused) {
  change(label, [&](WindowState& w) { w.focused = focused; });
}

void reset_windows() {
  std::lock_guard g(lock);
  windows.clear();
}

}  // namespace qv::host
