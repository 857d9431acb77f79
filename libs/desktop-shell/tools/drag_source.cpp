// For the window tests: a small X window that a person (or xdotool) can drag a link or a file
// from, as from a browser or a file manager. It offers the URI given on the command line as
// text/uri-list and as plain text, prints "ready" once it is on screen, "dragging" when a drag
// from it begins and "dropped" when it ends, then keeps running until it is ended.
//
//   kz_drag_source <uri> [x y]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* g_uri = nullptr;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    gchar* uris[] = {const_cast<gchar*>(g_uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, g_uri, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <uri> [x y]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_uri = argv[1];
  const int x = argc >= 4 ? std::atoi(argv[2]) : 0;
  const int y = argc >= 4 ? std::atoi(argv[3]) : 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kz-drag-source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 140, 90);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);

  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
      {const_cast<gchar*>("UTF8_STRING"), 0, 1},
      {const_cast<gchar*>("text/plain"), 0, 2},
  };
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, G_N_ELEMENTS(kTargets),
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("dragging\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("dropped\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("ready\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
