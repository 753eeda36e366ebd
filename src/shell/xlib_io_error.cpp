#include <X11/Xlib.h>

#include "shell/display_loss.hpp"

namespace zoravik::shell {
namespace {

// Called by Xlib on whichever thread's request met the broken connection, with that display
// locked. Xlib would call exit() once this returns, so it never does.
int end_on_io_error(Display* /*display*/) {
  end_for_lost_display();
}

}  // namespace

void install_xlib_io_error_exit() {
  // One handler for every display of the process, ours, the toolkit's and the web engine's.
  XSetIOErrorHandler(&end_on_io_error);
}

}  // namespace zoravik::shell
