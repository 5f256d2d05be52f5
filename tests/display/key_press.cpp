// A key press for display tests: moves the XTest pointer to a point of the screen, gives the
// keyboard to the top-level window there when no window holds it (as a window manager does on a
// click; the test display runs none unless a test starts one), then presses and releases one key
// through XTest, as a person at the keyboard would.
//
//   vk-key-press <x> <y> <keysym>   e.g. vk-key-press 800 500 Escape
//   exit 0 after the key went out, 1 when the display, the window or the key is missing
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vk-key-press <x> <y> <keysym>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "vk-key-press: no display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "vk-key-press: the display has no XTest\n");
    return 1;
  }
  const KeySym keysym = XStringToKeysym(argv[3]);
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0) {
    std::fprintf(stderr, "vk-key-press: no key for \"%s\"\n", argv[3]);
    return 1;
  }

  XTestFakeMotionEvent(display, -1, std::atoi(argv[1]), std::atoi(argv[2]), CurrentTime);
  XSync(display, False);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x,
                &win_y, &mask);
  if (child == 0) {
    std::fprintf(stderr, "vk-key-press: no window at %s,%s\n", argv[1], argv[2]);
    return 1;
  }
  // Where a window manager runs it has given the keyboard to a window already; the top-level
  // window under the pointer would be its frame.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == PointerRoot || focus == None || focus == DefaultRootWindow(display)) {
    XSetInputFocus(display, child, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
  }

  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, 20);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
