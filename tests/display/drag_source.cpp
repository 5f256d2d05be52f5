// A desktop drag source for display tests: shows a small window at the top left corner of the
// screen that offers the given addresses as "text/uri-list", then drags from it to a point of the
// screen with the XTest pointer, as a person would with a file manager, and ends when the drag is
// over.
//
//   vk-drag-source <x> <y> <uri>...   exit 0 after a completed drop, 1 when the drop failed
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  int x = 0;
  int y = 0;
  std::vector<std::string> uris;
  Display* display = nullptr;
  int step = 0;
  bool ended = false;
  bool failed = false;
};

constexpr int kSourceX = 40;
constexpr int kSourceY = 40;
constexpr int kSteps = 30;

void move_pointer(Drag& drag, int x, int y) {
  XTestFakeMotionEvent(drag.display, -1, x, y, CurrentTime);
  XFlush(drag.display);
}

// One pointer step every 30 ms: press on the source, move in steps to the target, rest there
// while the target reads the offered data, then release.
gboolean next_step(gpointer data) {
  auto& drag = *static_cast<Drag*>(data);
  const int step = drag.step++;
  if (step == 0) {
    move_pointer(drag, kSourceX, kSourceY);
  } else if (step == 1) {
    XTestFakeButtonEvent(drag.display, 1, True, CurrentTime);
    XFlush(drag.display);
  } else if (step < 2 + kSteps) {
    const int i = step - 1;
    move_pointer(drag, kSourceX + (drag.x - kSourceX) * i / kSteps,
                 kSourceY + (drag.y - kSourceY) * i / kSteps);
  } else if (step < 2 + kSteps + 20) {
    // Small moves over the target, so that it sees motion after the data arrived.
    move_pointer(drag, drag.x + (step % 2), drag.y);
  } else {
    XTestFakeButtonEvent(drag.display, 1, False, CurrentTime);
    XFlush(drag.display);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vk-drag-source <x> <y> <uri>...\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  static Drag drag;
  drag.x = std::atoi(argv[1]);
  drag.y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) drag.uris.emplace_back(argv[i]);
  drag.display = gdk_x11_display_get_xdisplay(gdk_display_get_default());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "vk-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 80, 80);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                  guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& uri : drag.uris) list.push_back(uri.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
                     std::fprintf(stderr, "vk-drag-source: the drag failed (%d)\n",
                                  static_cast<int>(result));
                     drag.failed = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     drag.ended = true;
                     gtk_main_quit();
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  // Give the window a moment to be mapped before the pointer starts.
  g_timeout_add(300, [](gpointer) -> gboolean {
    g_timeout_add(30, next_step, &drag);
    return G_SOURCE_REMOVE;
  }, nullptr);
  // A drag that never ends is a failure too.
  g_timeout_add_seconds(15, [](gpointer) -> gboolean {
    std::fprintf(stderr, "vk-drag-source: the drag did not end\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return drag.ended && !drag.failed ? 0 : 1;
}
