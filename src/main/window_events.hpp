#pragma once
// The main window's events and the ways the hidden main window is brought up.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/shared_states.hpp"
#include "main_window/main_window.hpp"
#include "runtime/runtime.hpp"
#include "shell_api/shell_api.hpp"

namespace zoravik::app {

// From a resize event to the size save; long enough to skip the frames of a maximize.
inline constexpr std::chrono::milliseconds RESIZE_SAVE_DELAY{600};
// From the start of the fallback task to the forced show, for a page that never says it's ready.
inline constexpr std::chrono::milliseconds SHOW_FALLBACK_DELAY{15000};

// Handles one event of the main window: a resize starts a delayed save as a detached task on
// `runtime` (no coalescing), a close request hides the window to the tray unless the close
// behaviour is exactly "close".
void on_main_window_event(rt::Runtime& runtime, const std::shared_ptr<shell::Window>& window,
                          SharedCloseBehavior& close_behavior, const shell::WindowEvent& event,
                          std::chrono::milliseconds save_delay = RESIZE_SAVE_DELAY);

// Attaches on_main_window_event to the window. The handler keeps its own handle of the close
// behaviour and a weak one of the window (the window owns the handler).
void attach_main_window_event_handler(rt::Runtime& runtime,
                                      const std::shared_ptr<shell::Window>& window,
                                      std::shared_ptr<SharedCloseBehavior> close_behavior,
                                      std::chrono::milliseconds save_delay = RESIZE_SAVE_DELAY);

// Waits, then saves the window's size unless it is maximized or hidden at that moment.
rt::asio::awaitable<void> delayed_window_size_save(
    std::shared_ptr<shell::Window> window, std::chrono::milliseconds delay = RESIZE_SAVE_DELAY);

// Waits, then shows the window whatever its state; runs once.
rt::asio::awaitable<void> show_window_fallback_task(
    std::shared_ptr<shell::Window> window, std::chrono::milliseconds delay = SHOW_FALLBACK_DELAY);

// The page said it is ready: show and focus (no unminimize).
void on_app_ready(shell::Window& window);

// A second launch handed over to this instance; its arguments and folder are ignored.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace zoravik::app
