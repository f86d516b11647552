// The tray icon on a Linux desktop. Where a StatusNotifier host runs (most desktops today) the icon
// goes there through libayatana-appindicator; such an icon has no clicks of its own, only a menu,
// so the menu offers the two click actions. Elsewhere a GtkStatusIcon sits in an XEmbed tray and
// reports its clicks with its rectangle, as the Windows notification area does.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "host/gtk/gtk_internal.h"
#include "os/file.h"
#include "os/paths.h"
#include "shell/log.h"

#if QV_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

// GtkStatusIcon is deprecated in GTK 3 but is the only way to an XEmbed tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qv::host::gtk {
namespace {

struct TrayIcon {
  std::string id;
  GtkStatusIcon* status = nullptr;
  GObject* indicator = nullptr;
};
// UI thread only; icons live as long as the process.
std::map<std::string, TrayIcon*>& icons() {
  static auto* m = new std::map<std::string, TrayIcon*>;
  return *m;
}

void report(const std::string& id, TrayEventKind kind, MouseButton button, ButtonState state, TrayRect rect) {
  TrayEvent e;
  e.id = id;
  e.kind = kind;
  e.button = button;
  e.state = state;
  e.rect = rect;
  report_tray_event(e);
}

MouseButton button_of(guint b) { return b == 3 ? MouseButton::right : b == 2 ? MouseButton::middle : MouseButton::left; }

TrayRect status_rect(GtkStatusIcon* icon) {
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) return {};
  return TrayRect{double(area.x), double(area.y), double(area.width), double(area.height), true, true};
}

gboolean on_press(GtkStatusIcon* icon, GdkEventButton* ev, gpointer data) {
  auto* t = static_cast<TrayIcon*>(data);
  TrayEventKind kind = ev->type == GDK_2BUTTON_PRESS ? TrayEventKind::double_click : TrayEventKind::click;
  if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_2BUTTON_PRESS)
    report(t->id, kind, button_of(ev->button), ButtonState::down, status_rect(icon));
  return TRUE;
}

gboolean on_release(GtkStatusIcon* icon, GdkEventButton* ev, gpointer data) {
  auto* t = static_cast<TrayIcon*>(data);
  report(t->id, TrayEventKind::click, button_of(ev->button), ButtonState::up, status_rect(icon));
  return TRUE;
}

void make_status_icon(TrayIcon* t, const TraySpec& spec) {
  GdkPixbuf* pix = spec.icon ? pixbuf_of(*spec.icon) : nullptr;
  t->status = pix ? gtk_status_icon_new_from_pixbuf(pix) : gtk_status_icon_new_from_icon_name("network-transmit-receive");
  if (pix) g_object_unref(pix);
  gtk_status_icon_set_tooltip_text(t->status, spec.tooltip.c_str());
  gtk_status_icon_set_title(t->status, spec.tooltip.c_str());
  g_signal_connect(t->status, "button-press-event", G_CALLBACK(on_press), t);
  g_signal_connect(t->status, "button-release-event", G_CALLBACK(on_release), t);
  gtk_status_icon_set_visible(t->status, TRUE);
}

#if QV_HAVE_APPINDICATOR
// A StatusNotifier host is there when its watcher owns its name on the session bus. Without a
// session bus nothing is started to find out.
bool notifier_host_present() {
  if (!os::env_text("DBUS_SESSION_BUS_ADDRESS")) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

void on_show_main(GtkMenuItem*, gpointer data) {
  report(static_cast<TrayIcon*>(data)->id, TrayEventKind::click, MouseButton::left, ButtonState::up, {});
}
void on_toggle_panel(GtkMenuItem*, gpointer data) {
  report(static_cast<TrayIcon*>(data)->id, TrayEventKind::click, MouseButton::right, ButtonState::up, {});
}

// The indicator takes its picture from a file: the program's own icon, in the per-user temp folder.
bool make_indicator(TrayIcon* t, const TraySpec& spec) {
  if (!notifier_host_present()) return false;
  std::filesystem::path dir = os::temp_dir() / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string name = "quillvane-" + spec.id;
  if (spec.icon) (void)os::write_file(dir / (name + ".png"), spec.icon->png);
  AppIndicator* ind = app_indicator_new_with_path(("quillvane-" + spec.id).c_str(), name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(ind, spec.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("显示主界面");
  GtkWidget* panel = gtk_menu_item_new_with_label("显示面板");
  g_signal_connect(show, "activate", G_CALLBACK(on_show_main), t);
  g_signal_connect(panel, "activate", G_CALLBACK(on_toggle_panel), t);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), panel);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(ind, panel);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  t->indicator = G_OBJECT(ind);
  return true;
}
#else
bool make_indicator(TrayIcon*, const TraySpec&) { return false; }
#endif

void create(const TraySpec& spec) {
  if (icons().count(spec.id)) return;
  auto* t = new TrayIcon{spec.id};
  icons()[spec.id] = t;
  bool indicator = make_indicator(t, spec);
  if (!indicator) make_status_icon(t, spec);
  shell::append_app_log(fmt::format("[host] 托盘图标：{}", indicator ? "StatusNotifier" : "XEmbed"));
}

}  // namespace

void install_tray_observer() {
  set_tray_observer([](const TraySpec& spec) { post_to_ui([spec] { create(spec); }); });
}

}  // namespace qv::host::gtk
