// A small X client for the desktop host's tests:
//   qv_xtool shot <out.png>            the whole screen as a PNG
//   qv_xtool drag-source <path>...     a 100 x 100 window at the screen's top-left corner; a press of
//                                      the left button in it drags the files (text/uri-list), and
//                                      the tool ends when the drag does.
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> URIS;

int shot(const char* out) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  return p && gdk_pixbuf_save(p, out, "png", nullptr, nullptr) ? 0 : 1;
}

gboolean on_press(GtkWidget* w, GdkEventButton* ev, gpointer) {
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_begin_with_coordinates(w, targets, GDK_ACTION_COPY, 1, reinterpret_cast<GdkEvent*>(ev), ev->x, ev->y);
  gtk_target_list_unref(targets);
  return TRUE;
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : URIS) list.push_back(const_cast<gchar*>(u.c_str()));
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }

int drag_source(int n, char** paths) {
  for (int i = 0; i < n; ++i) {
    gchar* uri = g_filename_to_uri(paths[i], nullptr, nullptr);
    if (uri) URIS.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "qv drag source");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 100, 100);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  if (argc == 3 && std::strcmp(argv[1], "shot") == 0) return shot(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "drag-source") == 0) return drag_source(argc - 2, argv + 2);
  return 2;
}
