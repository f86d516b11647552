// Monitors, the pointer and pictures, from GDK.
#include "host/gtk/gtk_internal.h"

namespace qv::host::gtk {

// Null when the bytes cannot be decoded; otherwise the caller owns one reference and must release
// it.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture it hands out; without this reference the unref below could free
    // it.
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// Taken from the primary monitor, else the first, else 1 without a display or monitor.
int display_scale() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
}

// GDK gives logical units, multiplied here by the monitor's own scale: at scale 2, a width of 1280
// at x 1920 becomes 2560 at 3840. Empty without a display.
std::vector<Monitor> query_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    double s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    Monitor mon{g.x * s, g.y * s, g.width * s, g.height * s, s, Rect{w.x * s, w.y * s, w.width * s, w.height * s},
                gdk_monitor_is_primary(m) != FALSE};
    out.push_back(mon);
  }
  return out;
}

namespace {

GdkDevice* pointer() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace

// None without a pointer device. At a display scale of 2, (400, 300) becomes (800, 600).
std::optional<Point> query_cursor() {
  GdkDevice* p = pointer();
  if (!p) return std::nullopt;
  gint x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  double s = display_scale();
  return Point{x * s, y * s};
}

// Asks for the button state at the moment of the call instead of tracking events, so start_drag
// can tell that the button is already up.
bool query_left_button() {
  GdkDevice* p = pointer();
  GdkDisplay* d = gdk_display_get_default();
  if (!p || !d) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  GdkModifierType mask{};
  gdk_window_get_device_position(root, p, nullptr, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

}  // namespace qv::host::gtk
