#pragma once
// How the program ends when its X display goes, whichever thread meets the broken connection
// first: one of ours (the display watch), the toolkit's event loop, or a thread of the toolkit or
// the web engine inside Xlib (GL). Left to themselves, the last two call exit(), and the
// process-exit handlers then run while the other threads still work, which can crash. Here each
// of them ends the process at once instead: as the build failure while the application is being
// built, with exit code 1 after that.
//
// Kept free of X and Qt headers: Xlib's macros clash with the program's own names.
#include <functional>
#include <string>

struct xcb_connection_t;

namespace zoravik::shell {

// The toolkit's answer to a lost display, kept for every way the program notices it.
inline constexpr int kDisplayLostExitCode = 1;
inline constexpr const char* kDisplayLost = "the connection to the display was lost";

// Installs the handlers (Xlib's I/O error handler, a toolkit message handler); call once, before
// the toolkit starts. on_build_failure ends the process with the build failure given its
// message; it must not return.
void install_display_loss_exit(std::function<void(const std::string&)> on_build_failure);

// Call right after the toolkit's application object is made. The toolkit put its own Xlib I/O
// error handler in place when it connected (it reports the loss, then lets Xlib call exit()):
// ours goes back. `toolkit_connection` is the toolkit's own X connection, or null.
void display_loss_exit_toolkit_started(xcb_connection_t* toolkit_connection);

// The application exists: a loss from now on ends the process with kDisplayLostExitCode.
void display_loss_exit_after_build();

// Says once, for every way the loss is noticed, that the display is gone.
void report_display_lost();

// Ends the process for the lost display as the current stage says. Safe on any thread that is
// not inside a signal handler; never touches the X connection.
[[noreturn]] void end_for_lost_display();

// Xlib's process-wide I/O error handler ends the process through end_for_lost_display, before
// Xlib's own exit path runs (xlib_io_error.cpp: only that file sees Xlib's header).
void install_xlib_io_error_exit();

}  // namespace zoravik::shell
