/*
 * Opens a second X connection through xcb, separate from the toolkit's, but only when the
 * environment would lead the toolkit to X11. The connection's file descriptor goes to a hangup
 * watch, whose thread calls fire() once the display hangs up. fire() records the loss and runs the
 * current handler. on_lost swaps that handler and runs it at once if the loss already happened.
 * The handler is copied under mutex_ and called outside it, so a handler that itself calls on_lost
 * cannot deadlock on the non-recursive mutex.
 */
#include "shell/display_watch.hpp"

#include <xcb/xcb.h>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace zoravik::shell {
namespace {

constexpr const char* kDisplayVar = "DISPLAY";
constexpr const char* kPlatformVar = "QT_QPA_PLATFORM";
constexpr const char* kSessionTypeVar = "XDG_SESSION_TYPE";
constexpr const char* kWaylandDisplayVar = "WAYLAND_DISPLAY";
constexpr std::string_view kX11Platform = "xcb";
constexpr auto kUnreachable = "cannot connect to the X display {}";

// Whether the toolkit will choose its X11 platform, as it decides from the environment.
bool toolkit_uses_x11() {
  // An unset or empty DISPLAY means the toolkit cannot use X11, whatever else is set.
  const auto display = platform::env_var(kDisplayVar);
  if (!display || display->empty()) return false;
  // An explicit platform choice decides by prefix: "xcb" or "xcb:…" gives true, "wayland" gives
  // false.
  if (const auto chosen = platform::env_var(kPlatformVar); chosen && !chosen->empty()) {
    return chosen->starts_with(kX11Platform);
  }
  const auto session = platform::env_var(kSessionTypeVar);
  const auto wayland = platform::env_var(kWaylandDisplayVar);
  // Without a choice it is X11 unless the session is Wayland with a non-empty WAYLAND_DISPLAY;
  // XDG_SESSION_TYPE=x11 or unset gives true.
  return !(session == "wayland" && wayland && !wayland->empty());
}

}  // namespace

Result<std::optional<std::unique_ptr<DisplayWatch>>> DisplayWatch::open() {
  // An empty optional is success: there is nothing to watch, and the build goes on.
  if (!toolkit_uses_x11()) return std::optional<std::unique_ptr<DisplayWatch>>();
  std::unique_ptr<DisplayWatch> watch(new DisplayWatch());
  // A null display name makes xcb read DISPLAY itself.
  watch->connection_ = xcb_connect(nullptr, nullptr);
  if (watch->connection_ == nullptr || xcb_connection_has_error(watch->connection_) != 0) {
    // On this path the watch is destroyed, and its destructor disconnects the failed connection.
    return unexpected(fmt::format(kUnreachable, platform::env_var(kDisplayVar).value_or("")));
  }
  DisplayWatch* self = watch.get();
  auto hangup = platform::HangupWatch::start(xcb_get_file_descriptor(watch->connection_),
                                             [self] { self->fire(); });
  if (!hangup) return unexpected(hangup.error());
  watch->hangup_ = std::move(*hangup);
  return std::optional<std::unique_ptr<DisplayWatch>>(std::move(watch));
}

DisplayWatch::~DisplayWatch() {
  hangup_.reset();  // joins the watch's thread before the connection goes
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

void DisplayWatch::on_lost(std::function<void()> handler) {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (fired_) now = handler_;
  }
  if (now) now();
}

bool DisplayWatch::lost() const {
  return hangup_ && hangup_->hung_up();
}

void DisplayWatch::fire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // fired_ is set before the handler is read, so an on_lost that comes later still sees the loss
    // and runs its handler at once.
    fired_ = true;
    handler = handler_;
  }
  if (handler) handler();
}

}  // namespace zoravik::shell
