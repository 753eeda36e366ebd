/*
 * Reacts to the main window's events and runs its delayed work. attach_main_window_event_handler
 * installs a handler that sends Resized to a delayed size save and CloseRequested to the
 * close-behaviour check. The delayed tasks are coroutines on the runtime that first sleep on a
 * steady timer. on_app_ready and on_second_instance are the other entry points that act on the
 * window.
 */
#include "main/window_events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "main/config_home.hpp"

namespace zoravik::app {

namespace {

namespace asio = rt::asio;

constexpr auto kCloseRequestedLog = "CloseRequested: behavior = '{}'";
constexpr auto kAllowingCloseLog = "CloseRequested: allowing close (direct quit)";
constexpr auto kHidingToTrayLog = "CloseRequested: hiding to tray";
constexpr auto kAppReadyLog = "app-ready received; showing main window";

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

void on_close_requested(shell::Window& window, SharedCloseBehavior& close_behavior,
                        const shell::WindowEvent& event) {
  // Copy under the lock; log and window work come after it.
  const std::string behavior = close_behavior.value.get().value_or(std::string(kCloseBehaviorTray));
  log::info(log::target::kApp, kCloseRequestedLog, behavior);
  // With "close" the event is left untouched, so the shell goes on and closes the window.
  if (behavior == kCloseBehaviorClose) {
    log::info(log::target::kApp, kAllowingCloseLog);
    return;
  }
  log::info(log::target::kApp, kHidingToTrayLog);
  // Any other result, including a lock that yields nothing, hides the window to the tray. When
  // prevent_close is empty, the window is only hidden.
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
}

}  // namespace

void on_main_window_event(rt::Runtime& runtime, const std::shared_ptr<shell::Window>& window,
                          SharedCloseBehavior& close_behavior, const shell::WindowEvent& event,
                          std::chrono::milliseconds save_delay) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
      // Each resize schedules its own save. A drag that emits many events runs as many saves, each
      // storing the size current when its delay ends.
      runtime.spawn(delayed_window_size_save(window, save_delay));
      return;
    case shell::WindowEventKind::CloseRequested:
      on_close_requested(*window, close_behavior, event);
      return;
    default:
      return;
  }
}

void attach_main_window_event_handler(rt::Runtime& runtime,
                                      const std::shared_ptr<shell::Window>& window,
                                      std::shared_ptr<SharedCloseBehavior> close_behavior,
                                      std::chrono::milliseconds save_delay) {
  // Only a weak reference is captured, so the handler does not keep the window alive, and events
  // after it is gone are dropped. The runtime is captured by reference and must outlive the
  // handler.
  std::weak_ptr<shell::Window> weak_window = window;
  window->on_window_event([&runtime, weak_window, close_behavior = std::move(close_behavior),
                           save_delay](const shell::WindowEvent& event) {
    if (auto window = weak_window.lock())
      on_main_window_event(runtime, window, *close_behavior, event, save_delay);
  });
}

asio::awaitable<void> delayed_window_size_save(std::shared_ptr<shell::Window> window,
                                               std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  // A failed query lets the save go ahead.
  if (window->is_maximized().value_or(false)) co_return;
  // A hidden window, such as one hidden to the tray, is not saved.
  if (!window->is_visible().value_or(true)) co_return;
  save_window_size(*window);
}

asio::awaitable<void> show_window_fallback_task(std::shared_ptr<shell::Window> window,
                                                std::chrono::milliseconds delay) {
  // This runs whether or not app-ready already showed the window, and the result of show is
  // ignored.
  co_await sleep_for(delay);
  (void)window->show();
}

void on_app_ready(shell::Window& window) {
  log::info(log::target::kApp, kAppReadyLog);
  (void)window.show();
  (void)window.set_focus();
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  show_main_window(app);
}

}  // namespace zoravik::app
