#pragma once
// The main window's label and how it is brought forward: shared by the tray and the
// application's window handling, which sits above the tray.
#include <string_view>

#include "shell_api/shell_api.hpp"

namespace zoravik::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// Show, unminimize and focus the window `main`, when there is one.
inline void show_main_window(shell::AppHandle& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace zoravik::app
