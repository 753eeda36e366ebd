#include "shell/display_loss.hpp"

#include <unistd.h>
#include <xcb/xcb.h>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"

namespace zoravik::shell {
namespace {

enum class Stage { kBuilding, kBuilt };

std::atomic<Stage> g_stage{Stage::kBuilding};
std::atomic<bool> g_lost{false};
std::atomic<bool> g_ending{false};
std::atomic<bool> g_reported{false};
std::atomic<xcb_connection_t*> g_toolkit_connection{nullptr};
// Both set once, before the toolkit or any other thread that could meet the loss exists.
std::function<void(const std::string&)> g_build_failure;
QtMessageHandler g_previous_handler = nullptr;

bool display_lost() {
  if (g_lost.load()) return true;
  xcb_connection_t* const connection = g_toolkit_connection.load();
  return connection != nullptr && xcb_connection_has_error(connection) != 0;
}

// The toolkit reports its broken connection before it ends the process by itself (a warning and
// exit(), or a fatal message and abort()): the report is where the program takes over.
void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg && display_lost()) end_for_lost_display();
  if (g_previous_handler != nullptr) {
    g_previous_handler(type, context, message);
  } else {
    std::fputs(qPrintable(qFormatLogMessage(type, context, message) + QLatin1Char('\n')), stderr);
  }
}

// Any exit() after the loss (a toolkit path whose report was filtered out, say). Exit handlers
// registered later than this one have run already; the remaining ones do not.
void end_if_display_lost() {
  if (display_lost()) end_for_lost_display();
}

}  // namespace

void install_display_loss_exit(std::function<void(const std::string&)> on_build_failure) {
  g_build_failure = std::move(on_build_failure);
  install_xlib_io_error_exit();
  g_previous_handler = qInstallMessageHandler(&on_toolkit_message);
}

void display_loss_exit_toolkit_started(xcb_connection_t* toolkit_connection) {
  g_toolkit_connection = toolkit_connection;
  install_xlib_io_error_exit();
}

void display_loss_exit_after_build() {
  g_stage = Stage::kBuilt;
  std::atexit(&end_if_display_lost);
}

void report_display_lost() {
  if (!g_reported.exchange(true)) log::error(log::target::kApp, "{}", kDisplayLost);
}

void end_for_lost_display() {
  g_lost = true;
  // The first thread ends the process; any other that meets the loss meanwhile waits for that.
  if (g_ending.exchange(true)) {
    while (true) ::pause();
  }
  if (g_stage.load() == Stage::kBuilding && g_build_failure) g_build_failure(kDisplayLost);
  report_display_lost();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still be inside the toolkit or the web engine: no exit handler and no
  // destructor may run under them.
  std::_Exit(kDisplayLostExitCode);
}

}  // namespace zoravik::shell
