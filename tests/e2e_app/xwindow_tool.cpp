// Window-manager requests that xdotool lacks, for the end-to-end tests:
//   xwindow_tool close <window-id>      asks the window to close (WM_DELETE_WINDOW), as a close
//                                       button does; the client decides.
//   xwindow_tool maximize <window-id>   asks the window manager to maximize it (_NET_WM_STATE).
//   xwindow_tool resize <window-id> <width> <height>   resizes it, as a user's drag would.
//   xwindow_tool focus                  prints the top-level window that holds the input focus
//                                       (0 when none).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: xwindow_tool close|maximize <window-id> | resize <window-id> <w> <h> | "
               "focus\n");
  return 2;
}

void send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

void send_maximize(Display* display, Window window) {
  constexpr long kAdd = 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = kAdd;
  event.xclient.data.l[1] =
      static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] =
      static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The ancestor of `window` that is a child of the root window.
Window top_level(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  if (window == None || window == PointerRoot || window == root) return 0;
  while (true) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int status = 0;
  if (std::strcmp(argv[1], "focus") == 0) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    std::printf("%lu\n", top_level(display, focus));
  } else if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    send_close(display, std::strtoul(argv[2], nullptr, 0));
  } else if (argc == 3 && std::strcmp(argv[1], "maximize") == 0) {
    send_maximize(display, std::strtoul(argv[2], nullptr, 0));
  } else if (argc == 5 && std::strcmp(argv[1], "resize") == 0) {
    XResizeWindow(display, std::strtoul(argv[2], nullptr, 0),
                  static_cast<unsigned>(std::atoi(argv[3])),
                  static_cast<unsigned>(std::atoi(argv[4])));
  } else {
    status = usage();
  }
  XFlush(display);
  XCloseDisplay(display);
  return status;
}
