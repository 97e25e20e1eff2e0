// Plays the parts of the desktop that a bare X server lacks, for the smoke test:
//   desktop_helper close <window-id>      asks a window to close, as a window manager would
//   desktop_helper drag-source <item>...  a window at (0, 800) whose drag offers the items
//                                         as a URI list (a path as its file:// URI, an item
//                                         with "://" as it is); exits when the drag ends

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int close_window(const char* id_text) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  const Window window = std::strtoul(id_text, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0 ? 0 : 1;
}

std::vector<std::string> uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

int drag_source(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    if (std::strstr(paths[i], "://") != nullptr) {
      uris.emplace_back(paths[i]);
      continue;
    }
    gchar* uri = g_filename_to_uri(paths[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    uris.emplace_back(uri);
    g_free(uri);
  }
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "lumbra-test-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  gtk_window_move(GTK_WINDOW(window), 0, 800);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "drag-source") == 0) return drag_source(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: desktop_helper close <window-id> | drag-source <path-or-uri>...\n");
  return 2;
}
