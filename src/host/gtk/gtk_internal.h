#pragma once
// Shared by the parts of the GTK host. GTK is used from the UI thread only: other threads go
// through on_ui, which runs the call there and waits for it.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "host/desktop.h"
#include "host/tray.h"
#include "host/ui_loop.h"

namespace qv::host::gtk {

// Runs fn on the UI thread and answers its value; fallback when the UI thread does not get to it
// within a second (it is busy or the loop has ended), so no caller waits forever.
template <class T>
T on_ui(std::function<T()> fn, T fallback) {
  if (on_ui_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  post_to_ui([fn = std::move(fn), done] { done->set_value(fn()); });
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return fallback;
  return answer.get();
}

// The picture as a pixbuf (a new reference); null when it cannot be decoded.
GdkPixbuf* pixbuf_of(const Icon& icon);

// The UI thread's display scale (GDK's whole-number factor).
int display_scale();

// UI thread only. Physical pixels: GDK's coordinates times the display scale.
std::vector<Monitor> query_monitors();
std::optional<Point> query_cursor();
bool query_left_button();

void install_tray_observer();

}  // namespace qv::host::gtk
