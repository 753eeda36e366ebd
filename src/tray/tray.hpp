#pragma once
// The tray icon with its four-item menu. Toolkit-free: it describes the tray as a
// shell::TraySpec and the shell builds it.
#include <memory>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"

namespace zoravik::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTooltip = "Zoravik";

inline constexpr std::string_view kShowItem = "show";
inline constexpr std::string_view kCheckUpdateItem = "check_update";
inline constexpr std::string_view kQuitItem = "quit";

// The tray's description; the handlers hold the application weakly (it owns the tray).
// A missing default window icon is a broken invariant: the process ends.
shell::TraySpec tray_spec(const std::shared_ptr<shell::AppHandle>& app);

// Builds the tray; the shell's error otherwise.
Status create_tray(const std::shared_ptr<shell::AppHandle>& app);

void on_tray_menu_event(const std::shared_ptr<shell::AppHandle>& app, std::string_view item_id);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// One update check on demand; logs the returned `available` flag.
rt::asio::awaitable<void> tray_check_update_task(std::shared_ptr<shell::AppHandle> app);

}  // namespace zoravik::tray
