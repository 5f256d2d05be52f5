#include "window_focus.hpp"

// Last: the X11 headers define names (None, Bool, Status) that other headers use.
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace vk::app {

namespace {

struct Watched {
  unsigned long window = 0;  // the top-level window's X id
  void (*report)(bool) = nullptr;
};
Watched g_watched;

// A focus change of the watched window, in the terms both the core and the input extension's
// events use (mode: 0 normal, 1 grab, 2 ungrab, 3 while grabbed; detail: 0 ancestor, 1 virtual,
// 2 inferior, 3 nonlinear, 4 nonlinear virtual, 5 pointer, 6 pointer root, 7 none).
void focus_changed(bool in, int mode, int detail) {
  // A grab of the program's own (a menu) starting or ending.
  if (mode == NotifyGrab || mode == NotifyUngrab) return;
  // Moves inside the window, and focus that merely follows the pointer where no window manager
  // gives it out.
  if (detail == NotifyInferior || detail > NotifyNonlinearVirtual) return;
  g_watched.report(in);
}

GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  if ((event->type == FocusIn || event->type == FocusOut) &&
      event->xfocus.window == g_watched.window) {
    focus_changed(event->type == FocusIn, event->xfocus.mode, event->xfocus.detail);
  } else if (event->type == GenericEvent && event->xcookie.data != nullptr &&
             (event->xcookie.evtype == XI_FocusIn || event->xcookie.evtype == XI_FocusOut)) {
    // GTK selects the input extension's focus events, which then come in place of the core ones.
    const auto* focus = static_cast<const XIFocusInEvent*>(event->xcookie.data);
    if (focus->event == g_watched.window) {
      focus_changed(event->xcookie.evtype == XI_FocusIn, focus->mode, focus->detail);
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_window_focus(GtkWidget* window, void (*report)(bool active)) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr || !GDK_IS_X11_WINDOW(native) || g_watched.report != nullptr) return;
  g_watched = {gdk_x11_window_get_xid(native), report};
  // Every event of the display: the input extension's come without a window GTK would match.
  gdk_window_add_filter(nullptr, on_event, nullptr);
}

}  // namespace vk::app
