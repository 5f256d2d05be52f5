// Where the desktop's keyboard focus goes, for the page's privacy cover: a list's menu holds the
// keyboard with a grab of the program's own, which GTK's window activity and the page's own
// focus events both count as a loss of focus. On X11 the window's focus events tell such a grab
// (left alone) from the focus going to another window, also while a menu holds the grab.
#pragma once

#include <gtk/gtk.h>

namespace vk::app {

// Calls `report` on the main thread with false when another window takes the keyboard from the
// realized top-level `window` and with true when the window has it back. Grabs (menus) are not
// reported. Other display systems report nothing. One window per program: later calls do nothing.
void watch_window_focus(GtkWidget* window, void (*report)(bool active));

}  // namespace vk::app
