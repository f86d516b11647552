// The GTK desktop host: the window model's windows as GTK windows with a WebKitGTK view each. The
// model holds what the program wants; sync() makes the real window match it, and the window's own
// signals (moved, resized, minimised, focused, asked to close) go back into the model as reports.
#include "host/gtk/gtk_host.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <map>

#include "common/text.h"
#include "host/events.h"
#include "host/gtk/gtk_internal.h"
#include "os/clipboard.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/frame.h"
#include "shell/log.h"

namespace qv::host {
namespace gtk {
namespace {

PageServer* SERVER = nullptr;
WebKitWebContext* CONTEXT = nullptr;

// One real window. UI thread only; lives until the model destroys the window.
struct Win {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  WindowState applied;  // what the real window is, as far as this host knows
  bool loaded = false, painted = false;
  std::optional<shell::HitZone> band;  // the resize cursor being shown
  int press_x = 0, press_y = 0;          // where the left button last went down on the page (root)
  bool pressed = false;
  bool drag_files = false, dropping = false;
  double drop_x = 0, drop_y = 0;
};
std::map<std::string, Win*>& wins() {
  static auto* m = new std::map<std::string, Win*>;
  return *m;
}
Win* find(const std::string& label) {
  auto it = wins().find(label);
  return it == wins().end() ? nullptr : it->second;
}

int px(double v) { return static_cast<int>(std::lround(v)); }

// ---- the UI loop on GTK's main loop

std::atomic<bool> WAKE_PENDING{false};

gboolean on_wake(gpointer) {
  WAKE_PENDING = false;
  drain_ui_queue();
  return G_SOURCE_REMOVE;
}

void wake() {
  if (!WAKE_PENDING.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, nullptr, nullptr);
}

// ---- model -> real window

void sync(const std::string& label) {
  Win* w = find(label);
  auto want = window_state(label);
  if (!w || !want) return;
  GtkWindow* gw = GTK_WINDOW(w->window);
  WindowState& a = w->applied;
  if (px(want->width) != px(a.width) || px(want->height) != px(a.height))
    gtk_window_resize(gw, std::max(1, px(want->width)), std::max(1, px(want->height)));
  if (px(want->x) != px(a.x) || px(want->y) != px(a.y)) gtk_window_move(gw, px(want->x), px(want->y));
  if (want->always_on_top != a.always_on_top) gtk_window_set_keep_above(gw, want->always_on_top);
  if (want->visible != a.visible) {
    if (want->visible) gtk_widget_show_all(w->window);
    else gtk_widget_hide(w->window);
  }
  if (want->minimized != a.minimized) {
    if (want->minimized) gtk_window_iconify(gw);
    else gtk_window_deiconify(gw);
  }
  if (want->maximized != a.maximized) {
    if (want->maximized) gtk_window_maximize(gw);
    else gtk_window_unmaximize(gw);
  }
  if (want->visible && want->focused && !a.focused) gtk_window_present_with_time(gw, GDK_CURRENT_TIME);
  a = *want;
}

// ---- real window -> model

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  GdkRectangle frame{x, y, width, height};
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_frame_extents(gdk, &frame);
  double scale = gtk_widget_get_scale_factor(widget);
  if (scale != w->applied.scale) {
    w->applied.scale = scale;
    report_window_scale(w->label, scale);
  }
  WindowState& a = w->applied;
  // Only what the window itself changed: a size the program has asked for meanwhile must not be
  // overwritten by the one the window still has.
  if (x == px(a.x) && y == px(a.y) && width == px(a.width) && height == px(a.height)) return FALSE;
  a.x = x, a.y = y, a.width = width, a.height = height;
  a.outer_width = std::max(width, frame.width);
  a.outer_height = std::max(height, frame.height);
  report_window_geometry(w->label, x, y, width, height, a.outer_width, a.outer_height);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  bool minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  bool maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  if (minimized == w->applied.minimized && maximized == w->applied.maximized) return FALSE;
  w->applied.minimized = minimized;
  w->applied.maximized = maximized;
  report_window_state(w->label, w->applied.visible, minimized, maximized);
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->applied.focused = ev->in;
  report_focus(w->label, ev->in);
  return FALSE;
}

// The model decides: the main window only hides.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_close(static_cast<Win*>(data)->label);
  return TRUE;
}

// ---- the program's own resize band around a frameless, resizable window

std::optional<shell::HitZone> band_zone(Win* w, double x, double y) {
  auto st = window_state(w->label);
  if (!st || !st->resizable_frame || st->maximized) return std::nullopt;
  double s = gtk_widget_get_scale_factor(w->view);
  shell::PixelRect r{0, 0, static_cast<int64_t>(gtk_widget_get_allocated_width(w->view) * s),
                     static_cast<int64_t>(gtk_widget_get_allocated_height(w->view) * s)};
  return shell::frame_hit_test(r, static_cast<int64_t>(std::floor(x * s)), static_cast<int64_t>(std::floor(y * s)));
}

GdkWindowEdge edge_of(shell::HitZone z) {
  using enum shell::HitZone;
  switch (z) {
    case left: return GDK_WINDOW_EDGE_WEST;
    case right: return GDK_WINDOW_EDGE_EAST;
    case top: return GDK_WINDOW_EDGE_NORTH;
    case top_left: return GDK_WINDOW_EDGE_NORTH_WEST;
    case top_right: return GDK_WINDOW_EDGE_NORTH_EAST;
    case bottom: return GDK_WINDOW_EDGE_SOUTH;
    case bottom_left: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case bottom_right: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* cursor_name(shell::HitZone z) {
  using enum shell::HitZone;
  switch (z) {
    case left: return "w-resize";
    case right: return "e-resize";
    case top: return "n-resize";
    case top_left: return "nw-resize";
    case top_right: return "ne-resize";
    case bottom: return "s-resize";
    case bottom_left: return "sw-resize";
    case bottom_right: return "se-resize";
  }
  return "default";
}

gboolean on_band_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  w->pressed = true;
  w->press_x = px(ev->x_root), w->press_y = px(ev->y_root);
  auto zone = band_zone(w, ev->x, ev->y);
  if (!zone) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window), edge_of(*zone), ev->button, px(ev->x_root), px(ev->y_root), ev->time);
  return TRUE;
}

gboolean on_band_motion(GtkWidget* view, GdkEventMotion* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto zone = band_zone(w, ev->x, ev->y);
  if (zone != w->band) {
    w->band = zone;
    GdkWindow* gdk = gtk_widget_get_window(view);
    GdkCursor* c = zone ? gdk_cursor_new_from_name(gtk_widget_get_display(view), cursor_name(*zone)) : nullptr;
    if (gdk) gdk_window_set_cursor(gdk, c);
    if (c) g_object_unref(c);
  }
  return FALSE;
}

void start_drag(const std::string& label) {
  Win* w = find(label);
  // The page asks after its mouse-down; a button already released would start a move that never ends.
  if (!w || !query_left_button()) return;
  // The move is anchored where the press was, not where the pointer has got to while the page's
  // request travelled: the point taken hold of stays under the pointer, as on a native title bar.
  gint x = w->press_x, y = w->press_y;
  if (!w->pressed) {
    GdkDevice* p = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_device_get_position(p, nullptr, &x, &y);
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
}

// ---- files dropped on a window reach its page as drag-and-drop events

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // Other drags (text, links inside the page) stay the page's own.
  if (!offers_files(ctx)) return FALSE;
  double s = gtk_widget_get_scale_factor(view);
  if (!w->drag_files) {
    w->drag_files = true;
    w->dropping = false;
    gtk_drag_get_data(view, ctx, uri_list(), time);  // the paths, for the enter event
  } else {
    emit_drag_drop(w->label, DragDropKind::over, {}, x * s, y * s);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!offers_files(ctx)) return FALSE;
  double s = gtk_widget_get_scale_factor(view);
  w->drag_files = true;
  w->dropping = true;
  w->drop_x = x * s;
  w->drop_y = y * s;
  gtk_drag_get_data(view, ctx, uri_list(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->drag_files) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  double s = gtk_widget_get_scale_factor(view);
  if (w->dropping) {
    emit_drag_drop(w->label, DragDropKind::drop, paths, w->drop_x, w->drop_y);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    w->drag_files = w->dropping = false;
  } else {
    emit_drag_drop(w->label, DragDropKind::enter, paths, x * s, y * s);
  }
}

// GTK sends a leave before every drop as well: only a leave without a drop after it is one.
gboolean leave_later(gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->drag_files && !w->dropping) {
    w->drag_files = false;
    emit_drag_drop(w->label, DragDropKind::leave, {});
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->drag_files) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  g_idle_add(leave_later, w);
}

// ---- pages

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Win*>(data)->loaded = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  // The address carries the one-time ticket: only the window and the reason are logged.
  shell::append_app_log(fmt::format("[host] 页面加载失败：{} {}", static_cast<Win*>(data)->label,
                                    error && error->message ? error->message : ""));
  return FALSE;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->loaded && !w->painted) {
    w->painted = true;
    shell::append_app_log(fmt::format("[host] 首帧已绘制：{}", w->label));
  }
  return FALSE;
}

void create_win(const std::string& label) {
  auto st = window_state(label);
  if (!st || find(label)) return;
  const WindowSpec& spec = st->spec;
  auto* w = new Win;
  w->label = label;
  wins()[label] = w;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_resizable(gw, spec.resizable);
  gtk_window_set_default_size(gw, px(st->width), px(st->height));
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = px(spec.min_width.value_or(1));
    g.min_height = px(spec.min_height.value_or(1));
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_keep_above(gw, st->always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_accept_focus(gw, TRUE);
  if ((spec.x && spec.y) || spec.center) gtk_window_move(gw, px(st->x), px(st->y));

  w->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", CONTEXT, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(w->view);
  // The pages are plain documents: drawn without the GPU they need no GL driver and the engine
  // takes about half the memory.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The frame's own colour until the page paints, never a white flash.
  GdkRGBA bg{22 / 255.0, 24 / 255.0, 29 / 255.0, 1};
  webkit_web_view_set_background_color(view, &bg);
  gtk_container_add(GTK_CONTAINER(w->window), w->view);

  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  gtk_widget_add_events(w->view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_band_press), w);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_band_motion), w);
  if (spec.drag_drop) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  }
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect_after(w->view, "draw", G_CALLBACK(on_draw), w);

  // A hidden window's page loads and runs all the same.
  webkit_web_view_load_uri(view, SERVER->launch_url(spec.url).c_str());
  gtk_widget_show(w->view);
  if (st->visible) gtk_widget_show_all(w->window);
  w->applied = *st;
  w->applied.focused = false;
  sync(label);
}

void destroy_win(const std::string& label) {
  Win* w = find(label);
  if (!w) return;
  wins().erase(label);
  gtk_widget_destroy(w->window);
  // A leave-later callback may still hold it; one small window record is not worth tracking.
}

void observe(const WindowState&, const WindowState& after, WindowChange change) {
  std::string label = after.spec.label;
  switch (change) {
    case WindowChange::created: post_to_ui([label] { create_win(label); }); break;
    case WindowChange::destroyed: post_to_ui([label] { destroy_win(label); }); break;
    case WindowChange::reported: break;
    default: post_to_ui([label] { sync(label); }); break;
  }
}

// ---- the clipboard: GTK's CLIPBOARD selection, holding UTF-8 text

GtkClipboard* clip() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

os::ClipboardBackend clipboard_backend() {
  os::ClipboardBackend b;
  b.open = [] { return true; };
  b.close = [] {};
  b.has_text = [] {
    return on_ui<bool>([] { return gtk_clipboard_wait_is_text_available(clip()) != FALSE; }, false);
  };
  b.read = [] {
    return on_ui<std::optional<std::u16string>>(
        []() -> std::optional<std::u16string> {
          gchar* text = gtk_clipboard_wait_for_text(clip());
          if (!text) return std::nullopt;
          std::u16string block = utf8_to_utf16(text);
          g_free(text);
          return block + u'\0';
        },
        std::nullopt);
  };
  b.write = [](const std::u16string& block) {
    // Other programs read the text up to its first NUL, as on Windows.
    auto text = utf16_to_utf8(std::u16string_view(block).substr(0, block.find(u'\0')));
    if (!text) return false;
    return on_ui<bool>(
        [t = *text] {
          gtk_clipboard_set_text(clip(), t.data(), static_cast<gint>(t.size()));
          gtk_clipboard_store(clip());
          return true;
        },
        false);
  };
  return b;
}

void install_desktop_hooks() {
  DesktopHooks h;
  h.monitors = [] { return on_ui<std::vector<Monitor>>(query_monitors, {}); };
  h.cursor = [] { return on_ui<std::optional<Point>>(query_cursor, std::nullopt); };
  h.left_button_down = [] { return on_ui<bool>(query_left_button, false); };
  h.frameless = [](const std::string& label, bool) {
    post_to_ui([label] {
      if (Win* w = find(label)) gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
    });
  };
  h.start_drag = [](const std::string& label) { post_to_ui([label] { start_drag(label); }); };
  set_desktop_hooks(std::move(h));
}

WebKitWebContext* make_context() {
  // The pages' storage lasts across starts, in the data folder, like the product's web view data.
  std::string base = os::path_text(shell::data_dir() / "webview");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
  auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return ctx;
}

}  // namespace
}  // namespace gtk

namespace {

expected<void, std::string> start(PageServer& server, const AppConfig& config) {
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("无法连接到显示"));
  gtk::SERVER = &server;
  gtk::CONTEXT = gtk::make_context();
  if (config.default_icon) {
    if (GdkPixbuf* pix = gtk::pixbuf_of(*config.default_icon)) {
      gtk_window_set_default_icon(pix);
      g_object_unref(pix);
    }
  }
  set_loop_driver({gtk::wake, [] { gtk_main(); }, [] { gtk_main_quit(); }});
  set_window_observer(gtk::observe);
  gtk::install_tray_observer();
  gtk::install_desktop_hooks();
  os::set_clipboard_backend(gtk::clipboard_backend());
  shell::append_app_log("[host] 桌面窗口：gtk");
  return {};
}

}  // namespace
}  // namespace qv::host

// The module's one entry, looked up by the program (gtk_loader.cpp).
extern "C" __attribute__((visibility("default"))) bool qv_gtk_host_start(qv::host::PageServer* server,
                                                                        const qv::host::AppConfig* config,
                                                                        std::string* error) {
  auto ok = qv::host::start(*server, *config);
  if (!ok) *error = ok.error();
  return ok.has_value();
}
